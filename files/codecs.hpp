// OpenCV's image codecs, loaded when a file is first decoded or encoded.
// imgcodecs brings some hundred and twenty shared libraries of its own (GDAL
// and its readers among them), whose loading and relocation was most of the
// tool's start-up: a command that reads no image (--version, --help, a usage
// error) no longer pays for them.
#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kestimage::codecs {

// cv::imdecode, cv::imencode and cv::haveImageWriter, as OpenCV documents
// them. Throws IoError when the codecs cannot be loaded.
cv::Mat decode(const std::vector<unsigned char>& bytes, int flags);
bool encode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes,
            const std::vector<int>& parameters);
bool haveWriter(const std::string& filename);
// cv::imreadmulti and cv::imwritemulti (the pages of a TIFF file).
bool readPages(const std::string& path, std::vector<cv::Mat>& pages, int flags);
bool writePages(const std::string& path, const std::vector<cv::Mat>& pages,
                const std::vector<int>& parameters);

} // namespace kestimage::codecs
