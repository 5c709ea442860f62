// Numpy arrays checked against an operation's rule and shared with OpenCV.
#include "arrays.hpp"

#include <algorithm>
#include <climits>

#include "image_io.hpp"

namespace kestpy {

// The spelling comes from sampleName, and depthNamed compares against this same function, so the
// names accepted as arguments are the names printed in error messages.
std::string dtypeName(int depth)
{
    return kestimage::sampleName(depth);
}

// Inverts dtypeName by trying seven depths in turn. The match is exact, so a name in another case
// or with extra spaces raises ValueError, with the argument's name in front.
int depthNamed(const std::string& name, const std::string& argument)
{
    for (const int depth : {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F})
        if (dtypeName(depth) == name)
            return depth;
    throw py::value_error(argument + ": '" + name +
                          "' is not a numpy sample type (uint8, uint16, float32, ...)");
}

// Because 1 is among the channel counts, pixels() also accepts a plain H x W array under this
// rule.
ArrayRule frameRule(const char* name, Access access)
{
    return {name, {CV_8U, CV_16U, CV_32F}, {1, 2, 3, 4}, access};
}

namespace {

std::string joinDepths(const std::vector<int>& depths)
{
    std::string text;
    for (const int depth : depths) {
        // The last entry is recognised by its value, not its position, so the list must hold
        // distinct depths.
        if (!text.empty())
            text += depth == *(depths.end() - 1) ? " or " : ", ";
        text += dtypeName(depth);
    }
    return text;
}

std::string joinChannels(const std::vector<int>& channels)
{
    std::string text;
    for (const int count : channels) {
        // For example {1, 3, 4} reads "1, 3 or 4", and a single count stands alone.
        if (!text.empty())
            text += count == *(channels.end() - 1) ? " or " : ", ";
        text += std::to_string(count);
    }
    return text;
}

bool contains(const std::vector<int>& values, int value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The OpenCV depth of a numpy dtype in native byte order, -1 for any other.
int depthOf(const py::array& array)
{
    // check_ compares the dtype without converting anything, so types such as bool, float16 or
    // complex fall through to -1.
    if (py::array_t<unsigned char>::check_(array))
        return CV_8U;
    if (py::array_t<signed char>::check_(array))
        return CV_8S;
    if (py::array_t<unsigned short>::check_(array))
        return CV_16U;
    if (py::array_t<short>::check_(array))
        return CV_16S;
    if (py::array_t<int>::check_(array))
        return CV_32S;
    if (py::array_t<float>::check_(array))
        return CV_32F;
    if (py::array_t<double>::check_(array))
        return CV_64F;
    return -1;
}

// Surfaces in Python as ValueError. Being noreturn, it lets the code after a failed check rely on
// the condition that was tested.
[[noreturn]] void refuse(const std::string& message)
{
    throw py::value_error(message);
}

// An array of Python objects, strings or raw records: what numpy makes of
// an object that holds no numbers.
bool isObjectOrText(const py::array& array)
{
    const char kind = array.dtype().kind();
    return kind == 'O' || kind == 'U' || kind == 'S' || kind == 'V';
}

std::string typeName(const py::handle& obj)
{
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

} // namespace

// Written as Python prints a tuple: one dimension of 5 gives "(5,)", and an array without
// dimensions gives "()".
std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        if (d > 0)
            text += ", ";
        text += std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Checks type, dtype, dimensions, channels, emptiness, size and memory layout in that order, then
// wraps the pixels in a matrix. The matrix only borrows the memory; the array stored beside it
// keeps that memory alive, so the two must stay together.
Pixels pixels(const py::handle& obj, const ArrayRule& rule)
{
    const std::string name = rule.name;
    // An array written in place is either the frame corrected in place or
    // the caller's array for a result.
    const bool forResult = name == "out";
    const std::string written = forResult ? "to receive the result" : "to be corrected in place";
    const std::string instead = forResult ? "out=None" : "inplace=False";
    py::array array;
    if (rule.access == Access::InPlace) {
        if (!py::isinstance<py::array>(obj))
            refuse(name + " must be a numpy array " + written + ", not " + typeName(obj));
        array = py::reinterpret_borrow<py::array>(obj);
    } else if (py::isinstance<py::array>(obj)) {
        array = py::reinterpret_borrow<py::array>(obj);
    } else {
        // Nested sequences of numbers become an array; None, strings and
        // other objects are no picture, and are refused by their type
        // rather than as an array of objects or characters.
        // (A default py::array is an empty float64 array, not a null one.)
        bool converted = false;
        if (!obj.is_none() && !py::isinstance<py::str>(obj) && !py::isinstance<py::bytes>(obj)) {
            try {
                // On failure ensure clears the Python error and returns a null array, which leaves
                // converted false.
                array = py::array::ensure(obj);
                converted = static_cast<bool>(array);
            } catch (const py::error_already_set&) {
            }
        }
        // converted is tested first because the array may be null here, and isObjectOrText reads
        // its dtype.
        if (!converted || isObjectOrText(array))
            refuse(name + " must be a numpy array, not " + typeName(obj));
    }

    const int depth = depthOf(array);
    if (depth < 0 || !contains(rule.depths, depth))
        refuse(name + " must be a " + joinDepths(rule.depths) + " array, not " +
               py::str(array.dtype()).cast<std::string>());

    const bool greyAllowed = contains(rule.channels, 1);
    const py::ssize_t ndim = array.ndim();
    // Two dimensions stand for one channel, so they pass only where the rule allows a single
    // channel. H x W x 1 is accepted as well.
    if (ndim != 3 && !(ndim == 2 && greyAllowed)) {
        const std::string expected =
            greyAllowed ? "H x W or H x W x C" : "H x W x " + joinChannels(rule.channels);
        refuse(name + " must be " + expected + ", not of shape " + shapeText(array));
    }
    const py::ssize_t channels = ndim == 3 ? array.shape(2) : 1;
    // The range is tested before the cast: 4294967297 channels would otherwise narrow to 1 and
    // pass.
    if (channels > INT_MAX || !contains(rule.channels, static_cast<int>(channels)))
        refuse(name + " has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
               " (shape " + shapeText(array) + "); it must have " + joinChannels(rule.channels));
    if (array.size() == 0 && !rule.allowEmpty)
        refuse(name + " is empty (shape " + shapeText(array) + ")");
    // The library's rule: width * height * channels samples must fit in an int.
    const py::ssize_t rows = array.shape(0);
    const py::ssize_t cols = array.shape(1);
    // The sides are tested as well as the product, since an allowed empty array can have a huge
    // side and still a size of 0.
    if (rows > INT_MAX || cols > INT_MAX || array.size() > INT_MAX)
        refuse(name + " is too large (shape " + shapeText(array) + "): at most " + std::to_string(INT_MAX) +
               " samples");

    const int flags = array.flags();
    // The matrix below is built without a row step, so rows must follow each other without gaps.
    // Alignment is a separate condition: a float32 view can be contiguous yet start at an odd
    // address.
    const bool contiguous =
        (flags & py::array::c_style) != 0 && (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
    // An array written in place is refused rather than copied, because the results would land in
    // the copy and the caller's array would stay unchanged.
    if (rule.access == Access::InPlace) {
        if (!array.writeable())
            refuse(name + " is read-only: it must be writable " + written + " (pass a writable array, or " +
                   instead + ")");
        if (!contiguous)
            refuse(name + " is not C-contiguous: it must be " + written + " where it is (pass " +
                   "numpy.ascontiguousarray(" + name + "), or " + instead + ")");
    } else if (!contiguous) {
        // Other strides are copied once, into an array the library can read
        // row after row.
        array = py::array::ensure(array, py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_);
    }

    Pixels result{array, {}, ndim == 2};
    // mutable_data throws for a read-only array, which is a valid input when nothing is written.
    // The const_cast only satisfies the constructor, so a matrix obtained without in-place access
    // must not be written to.
    result.mat = cv::Mat(
        static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(depth, static_cast<int>(channels)),
        rule.access == Access::InPlace ? array.mutable_data() : const_cast<void*>(array.data()));
    return result;
}

// The samples are not initialised, so the caller must fill them all. A flat array has no channel
// axis and needs channels to be 1, or the matrix would reach past its memory.
Pixels newPixels(int rows, int cols, int depth, int channels, bool flat)
{
    std::vector<py::ssize_t> shape{rows, cols};
    if (!flat)
        shape.push_back(channels);
    py::array array;
    switch (depth) {
    case CV_8U: array = py::array_t<unsigned char>(shape); break;
    case CV_16U: array = py::array_t<unsigned short>(shape); break;
    case CV_32F: array = py::array_t<float>(shape); break;
    case CV_64F: array = py::array_t<double>(shape); break;
    default: throw std::logic_error("newPixels: unsupported depth");
    }
    Pixels result{array, {}, flat};
    result.mat = cv::Mat(rows, cols, CV_MAKETYPE(depth, channels), array.mutable_data());
    return result;
}

// A given array goes through pixels() with exactly one depth and one channel count, so it is never
// converted. With one channel it may be H x W or H x W x 1, whatever flat says.
Pixels outputPixels(const py::handle& out, int rows, int cols, int depth, int channels, bool flat,
                    const Pixels& input)
{
    if (out.is_none())
        return newPixels(rows, cols, depth, channels, flat);
    Pixels result = pixels(out, {"out", {depth}, {channels}, Access::InPlace});
    if (result.mat.rows != rows || result.mat.cols != cols) {
        std::string expected = "(" + std::to_string(rows) + ", " + std::to_string(cols);
        expected += flat ? ")" : ", " + std::to_string(channels) + ")";
        refuse("out must have the shape " + expected + ", not " + shapeText(result.array));
    }
    const auto* begin = static_cast<const char*>(input.array.data());
    const auto* outBegin = static_cast<const char*>(result.array.data());
    // Two half-open byte ranges overlap when each begins before the other ends; an output starting
    // exactly at the input's end passes. Both arrays come from pixels() and are contiguous, so
    // nbytes spans each one fully.
    if (outBegin < begin + input.array.nbytes() && begin < outBegin + result.array.nbytes())
        refuse("out must not share memory with the input");
    return result;
}

Pixels newPixelsLike(const Pixels& like, int depth)
{
    return newPixels(like.mat.rows, like.mat.cols, depth, like.mat.channels(), like.flat);
}

py::array arrayOf(cv::Mat mat)
{
    if (mat.dims != 2)
        throw std::logic_error("arrayOf: a matrix of two dimensions");
    // A region of a larger matrix has gaps between its rows. The clone packs them and replaces
    // only the local header.
    if (!mat.isContinuous())
        mat = mat.clone();
    py::dtype dtype;
    switch (mat.depth()) {
    case CV_8U: dtype = py::dtype::of<unsigned char>(); break;
    case CV_8S: dtype = py::dtype::of<signed char>(); break;
    case CV_16U: dtype = py::dtype::of<unsigned short>(); break;
    case CV_16S: dtype = py::dtype::of<short>(); break;
    case CV_32S: dtype = py::dtype::of<int>(); break;
    case CV_32F: dtype = py::dtype::of<float>(); break;
    case CV_64F: dtype = py::dtype::of<double>(); break;
    default: throw std::logic_error("arrayOf: unsupported depth");
    }
    const py::ssize_t sample = static_cast<py::ssize_t>(mat.elemSize1());
    const py::ssize_t channels = mat.channels();
    std::vector<py::ssize_t> shape{mat.rows, mat.cols};
    // Strides are in bytes. For 640 columns of three float channels, a packed row is 7680, a pixel
    // 12 and a sample 4.
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(mat.step[0]), sample * channels};
    if (channels > 1) {
        shape.push_back(channels);
        strides.push_back(sample);
    }
    // The matrix keeps its reference to the pixels for as long as the array
    // lives: no copy.
    auto* owner = new cv::Mat(std::move(mat));
    // Given a base, numpy refers to the data instead of copying it, and deletes the held matrix
    // once the array and its views are gone. This keeps the pixels alive only if the matrix owns
    // them; one wrapped around outside memory holds no reference.
    const py::capsule base(owner, [](void* held) { delete static_cast<cv::Mat*>(held); });
    return py::array(dtype, shape, strides, owner->data, base);
}

} // namespace kestpy
