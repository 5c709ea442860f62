// The floor of a batch: every file read, decoded, encoded and written
// through OpenCV's imgcodecs (the tool's codecs) and nothing else, N files at
// a time, as `kestimage` would write them (a JPEG at quality Q, a TIFF with
// the encoder's default compression). Built by floor.sh.
//   floor JOBS QUALITY OUTPUT_FOLDER FILE...
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: floor JOBS QUALITY OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    cv::setNumThreads(0);
    const int jobs = std::atoi(argv[1]);
    const int quality = std::atoi(argv[2]);
    const std::string folder = argv[3];
    const std::vector<std::string> files(argv + 4, argv + argc);
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();) {
                const std::string& in = files[i];
                std::ifstream input(in, std::ios::binary | std::ios::ate);
                std::vector<unsigned char> bytes(size_t(input.tellg()));
                input.seekg(0);
                input.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
                const cv::Mat pixels = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
                const std::string extension = in.substr(in.find_last_of('.'));
                std::vector<int> parameters;
                if (extension == ".jpg")
                    parameters = {cv::IMWRITE_JPEG_QUALITY, quality};
                std::vector<unsigned char> encoded;
                if (pixels.empty() || !cv::imencode(extension, pixels, encoded, parameters)) {
                    ++failures;
                    continue;
                }
                std::ofstream output(folder + "/" + in.substr(in.find_last_of('/') + 1), std::ios::binary);
                output.write(reinterpret_cast<const char*>(encoded.data()), std::streamsize(encoded.size()));
                if (!output)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    return failures ? 1 : 0;
}
