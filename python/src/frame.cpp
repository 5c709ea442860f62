// Bindings of the frame area: the object itself, for callers who want its
// state between calls. Its methods run the class's own methods; one thread at
// a time uses an object, the others wait for it with the GIL released.
#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "KestImage.h"
#include "arrays.hpp"
#include "bindings.hpp"
#include "frame/frame.hpp"
#include "operations.hpp"

namespace kestpy {

namespace {

// The mutex guards the image's tables and means as well as its method calls, so results are copied
// out before the lock is let go. It also makes the struct neither copyable nor movable.
struct KestObject {
    CKestImage image;
    std::mutex mutex;
};

using Lock = std::lock_guard<std::mutex>;

py::tuple whiteBalanceOf(KestObject& self, const py::handle& img, bool rgb)
{
    // An empty optional reports that the method found no balance. The lock spans the call and the
    // reading of the means, so another thread's balance on the same object cannot slip in between
    // and mix its means with these gains.
    return whiteBalance(img, rgb, [&self](const cv::Mat& bgr) -> std::optional<kest::Balance> {
        const Lock lock(self.mutex);
        kest::Balance balance{};
        // The method only reads the buffer.
        if (!self.image.WhiteBalace(&balance.gains.red, &balance.gains.green, &balance.gains.blue,
                                    const_cast<unsigned char*>(bgr.data), bgr.cols, bgr.rows))
            return std::nullopt;
        // Blue, green, red here, in the channel order of the BGR buffer, whereas meansOf hands the
        // same three members to Python as red, green, blue.
        balance.means = {self.image.m_dMeanB, self.image.m_dMeanG, self.image.m_dMeanR};
        return balance;
    });
}

py::array correctBackgroundOf(KestObject& self, const py::handle& img, bool inplace, bool rgb)
{
    return correctBackground(img, inplace, rgb, [&self](cv::Mat& bgr) {
        const Lock lock(self.mutex);
        // The frame's size was checked before: a 0 is a missing balance. A
        // 1 is the method's done, flattened or not, which the size tells.
        if (!self.image.DWTBkgndCorrect(bgr.data, bgr.cols, bgr.rows, 3))
            return kest::BackgroundOutcome::NoBalance;
        // The method's return value does not tell a flattened frame from one left as it was, so
        // the outcome is worked out again from the frame's size.
        const int levels = kest::backgroundLevels(bgr.cols, bgr.rows);
        return kest::isFlattenable(bgr.cols, bgr.rows, levels) ? kest::BackgroundOutcome::Corrected
                                                               : kest::BackgroundOutcome::NotFlattened;
    });
}

py::array flatFieldGainOf(KestObject& self, const py::handle& img, bool rgb, const py::handle& out)
{
    return flatFieldGain(img, rgb, out, [&self](const cv::Mat& bgr, cv::Mat& gainMap) {
        const Lock lock(self.mutex);
        // Only a return of exactly 1 counts as done; with any other value flatFieldGain throws
        // CorrectionFailure. The method gets bare pointers and no row step, so both buffers must
        // be packed without gaps between rows.
        return self.image.DFTFlatFielding(const_cast<unsigned char*>(bgr.data), gainMap.ptr<float>(),
                                          bgr.cols, bgr.rows, 3) == 1;
    });
}

py::array twoPointGainOf(KestObject& self, const py::handle& flat, const py::handle& out)
{
    // Unlike the flat-field map above, this one reports no outcome: whatever the method leaves in
    // gainMap is the result.
    return twoPointGain(flat, out, [&self](const cv::Mat& frame, cv::Mat& gainMap) {
        const Lock lock(self.mutex);
        self.image.Pt2FlatFielding(const_cast<unsigned char*>(frame.data), gainMap.ptr<float>(), frame.cols,
                                   frame.rows, 3);
    });
}

py::array smoothOf(KestObject& self, const py::handle& img, bool inplace)
{
    // The buffer is changed where it lies. Whether that is the caller's frame or a fresh copy was
    // settled by smooth before this runs.
    return smooth(img, inplace, [&self](cv::Mat& image) {
        const Lock lock(self.mutex);
        self.image.DispelSawtooth(image.data, image.cols, image.rows, image.channels());
    });
}

py::array flipOf(KestObject& self, const py::handle& img, int axis, bool inplace)
{
    return flip(img, axis, inplace, [&self](const kest::PixelRows& rows, bool horizontal) {
        const Lock lock(self.mutex);
        const int width = static_cast<int>(rows.width);
        const int height = static_cast<int>(rows.height);
        // The byte size of a pixel is passed as the channel count, so that the method moves whole
        // pixels at any depth: a uint16 colour pixel goes as 6 one-byte channels, a float32 one
        // with alpha as 16.
        const int channels = static_cast<int>(rows.pixelBytes);
        if (horizontal)
            self.image.HorzFlip(rows.data, width, height, channels);
        else
            self.image.VertFlip(rows.data, width, height, channels);
    });
}

// Runs work on the object under its lock, waiting for the lock with the GIL
// released, and returns what work returns (plain values, no Python objects).
template <class Work> auto locked(KestObject& self, Work&& work)
{
    // An optional, because the lambda fills the result from inside and the type then needs no
    // default constructor. If work throws, the exception leaves before the dereference below, so
    // an empty optional is not read.
    std::optional<decltype(work())> result;
    withoutGil([&] {
        // Taken after the GIL is released and let go before it is held again, so a thread waiting
        // for this object does not stop the other Python threads.
        const Lock lock(self.mutex);
        result = work();
    });
    return std::move(*result);
}

using Table = std::array<unsigned char, 256>;

// Turns a member array into a value that can leave the lock. The parameter's type fixes the length
// at 256, so an array of another size does not compile.
Table copyOf(const unsigned char (&table)[256])
{
    Table copy;
    std::copy(std::begin(table), std::end(table), copy.begin());
    return copy;
}

py::array gammaTableOf(KestObject& self, double gamma)
{
    checkGamma(gamma);
    // The member table is overwritten by the next call on this object, perhaps from another
    // thread. Computing and copying it under one lock ties the returned table to this gamma.
    const Table table = locked(self, [&] {
        self.image.MatrixGamma(static_cast<float>(gamma));
        return copyOf(self.image.m_byGamma);
    });
    return tableArray(table.data(), 1, 256);
}

py::array contrastTableOf(KestObject& self, int contrast)
{
    // Checked as an int, before the cast to unsigned char, which would silently turn 300 into 44.
    checkContrast(contrast);
    const Table table = locked(self, [&] {
        self.image.MatrixContrast(static_cast<unsigned char>(contrast));
        return copyOf(self.image.m_byContrast);
    });
    return tableArray(table.data(), 1, 256);
}

py::array saturationTableOf(KestObject& self, int saturation)
{
    checkSaturation(saturation);
    // Copied into a vector because this member is a pointer and carries no length. The 256 x 256
    // shape given to the array below needs 65536 values, so kSaturationTableSize must agree with
    // it.
    const std::vector<unsigned char> table = locked(self, [&] {
        self.image.MatrixSaturation(static_cast<unsigned char>(saturation));
        return std::vector<unsigned char>(self.image.m_pbySaturation,
                                          self.image.m_pbySaturation + kest::kSaturationTableSize);
    });
    return tableArray(table.data(), 256, 256);
}

py::tuple gainTablesOf(KestObject& self, int red, int green, int blue)
{
    checkGain(red, "red");
    checkGain(green, "green");
    checkGain(blue, "blue");
    // One MatrixRGB call fills the three tables, and they are copied under the same lock, so they
    // belong to the same three gains.
    const std::array<Table, 3> tables = locked(self, [&] {
        self.image.MatrixRGB(static_cast<unsigned char>(red), static_cast<unsigned char>(green),
                             static_cast<unsigned char>(blue));
        return std::array<Table, 3>{copyOf(self.image.m_byGainR), copyOf(self.image.m_byGainG),
                                    copyOf(self.image.m_byGainB)};
    });
    return py::make_tuple(tableArray(tables[0].data(), 1, 256), tableArray(tables[1].data(), 1, 256),
                          tableArray(tables[2].data(), 1, 256));
}

// Red, green, blue, as the package's gains and means run.
py::tuple meansOf(KestObject& self)
{
    // Collected in a Vec3d, a plain value, because work runs without the GIL and must not create
    // Python objects; the tuple is built only after locked has returned.
    const cv::Vec3d means = locked(
        self, [&] { return cv::Vec3d(self.image.m_dMeanR, self.image.m_dMeanG, self.image.m_dMeanB); });
    return py::make_tuple(means[0], means[1], means[2]);
}

py::tuple otsuStatsOf(KestObject& self)
{
    // The three are read under one lock, so they come from the same state of the object. The order
    // is overall mean, low mean, high mean.
    const cv::Vec3f stats = locked(
        self, [&] { return cv::Vec3f(self.image.m_fMean, self.image.m_fLowMean, self.image.m_fHighMean); });
    return py::make_tuple(stats[0], stats[1], stats[2]);
}

} // namespace

void bindObject(py::module_& module)
{
    // The table methods also leave their table in the object, so they change its state; the two
    // properties only read it.
    py::class_<KestObject>(module, "Kest")
        .def(py::init<>())
        .def("white_balance", &whiteBalanceOf, py::arg("img"), py::kw_only(), py::arg("rgb") = false)
        .def("correct_background", &correctBackgroundOf, py::arg("img"), py::kw_only(),
             py::arg("inplace") = false, py::arg("rgb") = false)
        .def("flat_field_gain", &flatFieldGainOf, py::arg("img"), py::kw_only(), py::arg("rgb") = false,
             py::arg("out") = py::none())
        .def("two_point_gain", &twoPointGainOf, py::arg("flat"), py::arg("out") = py::none())
        .def("smooth", &smoothOf, py::arg("img"), py::arg("inplace") = false)
        .def("flip", &flipOf, py::arg("img"), py::arg("axis"), py::arg("inplace") = false)
        .def("gamma_table", &gammaTableOf, py::arg("gamma"))
        .def("contrast_table", &contrastTableOf, py::arg("contrast"))
        .def("saturation_table", &saturationTableOf, py::arg("saturation"))
        .def("gain_tables", &gainTablesOf, py::arg("red"), py::arg("green"), py::arg("blue"))
        .def_property_readonly("means", &meansOf)
        .def_property_readonly("otsu_stats", &otsuStatsOf);
}

} // namespace kestpy
