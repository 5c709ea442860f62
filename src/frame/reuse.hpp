// Working images kept from call to call. The large operations make images of
// the same sizes on every call (a float copy of the frame, planes, spectra);
// a fresh block's pages are filled by the kernel on their first touch, which
// on a large frame costs as much as some of the work done in them. Blocks
// freed by such images are kept, up to kKeptBytes in all, and handed to the
// next image of exactly their byte count, on any thread. Nothing is read from a
// block before it is written: a result never depends on what was kept.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace kest {

// The most bytes of freed working images kept for later calls; the oldest
// are freed first.
constexpr size_t kKeptBytes = size_t{256} << 20;

// image (re)made at this size and type from the kept blocks; unchanged when
// it already has that size and type. Its block is a kept one when one has
// exactly its bytes (else a fresh one, or std::bad_alloc when there is no
// memory), and goes back to the kept ones when its last reference goes.
void createKept(cv::Mat& image, cv::Size size, int type);

// An image of this size and type from the kept blocks.
cv::Mat keptImage(cv::Size size, int type);

// The bytes kept now, waiting for an image.
size_t keptBytes();

} // namespace kest
