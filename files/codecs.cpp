// OpenCV's imgcodecs opened with dlopen on first use, its three entries
// found by their (C++) symbol names in the library this build was made
// against (KEST_IMGCODECS_SONAME, from OpenCV's CMake package).
#include "codecs.hpp"

#include <mutex>

#include <dlfcn.h>

#include "image_io.hpp"

namespace kestimage::codecs {

namespace {

using Decode = cv::Mat (*)(const cv::_InputArray&, int);
using Encode = bool (*)(const cv::String&, const cv::_InputArray&, std::vector<uchar>&,
                        const std::vector<int>&);
using HaveWriter = bool (*)(const cv::String&);
using ReadMulti = bool (*)(const cv::String&, std::vector<cv::Mat>&, int);
using Write = bool (*)(const cv::String&, const cv::_InputArray&, const std::vector<int>&);

struct Entries {
    Decode decode = nullptr;
    Encode encode = nullptr;
    HaveWriter haveWriter = nullptr;
    ReadMulti readMulti = nullptr;
    Write write = nullptr;
    std::string failure;
};

const Entries& entries()
{
    static const Entries loaded = [] {
        Entries found;
        // Kept for the life of the process, as a linked library would be.
        void* library = ::dlopen(KEST_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* error = ::dlerror();
            found.failure = std::string("cannot load OpenCV's image codecs (") + (error ? error : "") + ")";
            return found;
        }
        // The names of cv::imdecode(InputArray, int), cv::imencode(const
        // String&, InputArray, std::vector<uchar>&, const std::vector<int>&)
        // and cv::haveImageWriter(const String&) in OpenCV 4's ABI.
        found.decode = reinterpret_cast<Decode>(::dlsym(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
        found.encode = reinterpret_cast<Encode>(
            ::dlsym(library, "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
                             "InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE"));
        found.haveWriter = reinterpret_cast<HaveWriter>(::dlsym(
            library, "_ZN2cv15haveImageWriterERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
        // cv::imreadmulti(const String&, std::vector<Mat>&, int) and
        // cv::imwrite(const String&, InputArray, const std::vector<int>&),
        // which the inline cv::imwritemulti calls.
        found.readMulti = reinterpret_cast<ReadMulti>(::dlsym(
            library, "_ZN2cv11imreadmultiERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERSt6vectorI"
                     "NS_3MatESaIS9_EEi"));
        found.write = reinterpret_cast<Write>(
            ::dlsym(library, "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
                             "InputArrayERKSt6vectorIiSaIiEE"));
        if (!found.decode || !found.encode || !found.haveWriter || !found.readMulti || !found.write)
            found.failure = "OpenCV's image codecs (" KEST_IMGCODECS_SONAME ") lack imdecode, imencode, "
                            "haveImageWriter, imreadmulti or imwrite";
        return found;
    }();
    if (!loaded.failure.empty())
        throw IoError("", loaded.failure);
    return loaded;
}

} // namespace

cv::Mat decode(const std::vector<unsigned char>& bytes, int flags)
{
    return entries().decode(bytes, flags);
}

bool encode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes,
            const std::vector<int>& parameters)
{
    return entries().encode(extension, image, bytes, parameters);
}

bool haveWriter(const std::string& filename)
{
    return entries().haveWriter(filename);
}

bool readPages(const std::string& path, std::vector<cv::Mat>& pages, int flags)
{
    return entries().readMulti(path, pages, flags);
}

bool writePages(const std::string& path, const std::vector<cv::Mat>& pages,
                const std::vector<int>& parameters)
{
    return entries().write(path, pages, parameters);
}

} // namespace kestimage::codecs
