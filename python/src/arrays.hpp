// Numpy arrays in and out of the library: the checks that turn an unusable
// array into a ValueError naming the argument, views of the pixels as OpenCV
// matrices without a copy, and new arrays for the results.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

namespace kestpy {

namespace py = pybind11;

// Good arguments, but nothing the correction can work with (no bright region,
// a frame too small): raised to Python as kestimage.CorrectionError.
class CorrectionFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// How an operation uses an array argument.
enum class Access {
    Read,   // read only: other strides are copied once into a C-contiguous array
    InPlace // written in place: must already be a writable, C-contiguous ndarray
};

// What an operation accepts for one array argument.
struct ArrayRule {
    const char* name;          // the argument's name, as Python callers write it
    std::vector<int> depths;   // CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F
    std::vector<int> channels; // channel counts; 1 also accepts H x W
    Access access = Access::Read;
    bool allowEmpty = false;
};

// An array that passed its rule, and the matrix that shares its memory.
struct Pixels {
    py::array array; // keeps the memory alive: the caller's array or its copy
    cv::Mat mat;     // rows x cols x channels, the array's samples
    bool flat;       // H x W rather than H x W x C
};

// Checks obj against the rule (the GIL must be held) and wraps its samples.
Pixels pixels(const py::handle& obj, const ArrayRule& rule);

// A new C-contiguous array of the given size, depth (CV_8U, CV_16U, CV_32F,
// CV_64F) and channel count, H x W when flat, and the matrix over it.
Pixels newPixels(int rows, int cols, int depth, int channels, bool flat);

// The array a result goes into: a new one (out is None) or the caller's
// `out`, which must be writable, C-contiguous, of the result's shape and
// dtype, and share no memory with `input`.
Pixels outputPixels(const py::handle& out, int rows, int cols, int depth, int channels, bool flat,
                    const Pixels& input);

// A new array shaped like `like` (same size, channels and layout) of another
// depth.
Pixels newPixelsLike(const Pixels& like, int depth);

// An array over a matrix's pixels, which it keeps alive (no copy, unless the
// matrix is not one block): H x W for one channel, H x W x C for more. The
// GIL must be held.
py::array arrayOf(cv::Mat mat);

// A depth by its numpy name ("uint16"); ValueError naming `argument` for
// any other.
int depthNamed(const std::string& name, const std::string& argument);
// The numpy name of a depth ("float32").
std::string dtypeName(int depth);

// The frames every correction of the package takes, as the tool takes its
// files: 8-bit, 16-bit or float32 samples, grey (H x W or H x W x 1),
// colour, or either with alpha. Each function brings them to the form its
// operation takes (grey expanded, alpha set aside) and back.
ArrayRule frameRule(const char* name, Access access = Access::Read);

// The shape of an array as Python prints it: "(480, 640, 3)".
std::string shapeText(const py::array& array);

} // namespace kestpy

namespace kestpy {

// Runs work with the GIL released, so that other Python threads go on
// meanwhile. work must not touch Python objects: not even copying a handle,
// whose reference count the GIL guards.
template <class Work> void withoutGil(Work&& work)
{
    py::gil_scoped_release release;
    work();
}

} // namespace kestpy
