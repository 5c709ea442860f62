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

struct Entries {
    Decode decode = nullptr;
    Encode encode = nullptr;
    HaveWriter haveWriter = nullptr;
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
        if (!found.decode || !found.encode || !found.haveWriter)
            found.failure = "OpenCV's image codecs (" KEST_IMGCODECS_SONAME ") lack imdecode, imencode or "
                            "haveImageWriter";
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

} // namespace kestimage::codecs
