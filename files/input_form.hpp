// The forms in which kestimage's corrections take their frames: the library's
// own, as each operation's description names it.
#pragma once

#include "frame/operation.hpp"

namespace kestimage {

// image_io converts every file to a correction's form and the result back to
// the file's own form.
using Input = kest::InputForm;

} // namespace kestimage
