// The forms in which kestimage's corrections take their frames.
#pragma once

namespace kestimage {

// The form in which a correction takes its frames; image_io converts every
// file to it and the result back to the file's own form.
enum class Input {
    Colour, // 8-bit blue-green-red: grey frames expanded, alpha set aside
    Planes, // 8-bit grey or blue-green-red, alpha set aside
    Pixels, // 8-bit with 1, 3 or 4 channels as they are
    AsRead, // any depth and channel count, as the file holds it
};

} // namespace kestimage
