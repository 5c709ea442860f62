// Reaching the private transform methods of CKestImage from the tests. An
// explicit instantiation may name a private member; the friend function it
// defines hands out the member pointer.
#pragma once

#include "KestImage.h"

namespace wavelet_test {

using ImageMethod = void (CKestImage::*)(IplImage*, int);

template <typename Tag, ImageMethod Member> struct PrivateMethod {
    friend ImageMethod get(Tag)
    {
        return Member;
    }
};

struct DwtTag {
    friend ImageMethod get(DwtTag);
};
struct IdwtTag {
    friend ImageMethod get(IdwtTag);
};
struct DwFilterTag {
    friend ImageMethod get(DwFilterTag);
};

template struct PrivateMethod<DwtTag, &CKestImage::DWT>;
template struct PrivateMethod<IdwtTag, &CKestImage::IDWT>;
template struct PrivateMethod<DwFilterTag, &CKestImage::DWFilter>;

} // namespace wavelet_test
