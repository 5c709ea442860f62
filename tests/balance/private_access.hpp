// Reaching the private methods of CKestImage from the tests. An explicit
// instantiation may name a private member; the friend function it defines
// hands out the member pointer.
#pragma once

#include "KestImage.h"

namespace kest_test {

template <typename Tag, typename Tag::type Member> struct PrivateMember {
    friend typename Tag::type get(Tag)
    {
        return Member;
    }
};

struct OtsuMethod {
    using type = int (CKestImage::*)(IplImage*, int);
    friend type get(OtsuMethod);
};
struct DdilationMethod {
    using type = void (CKestImage::*)(IplImage*, IplImage*, int, int);
    friend type get(DdilationMethod);
};
struct LongestLightMethod {
    using type = int (CKestImage::*)(IplImage*, int);
    friend type get(LongestLightMethod);
};
struct ColorTemperatureMethod {
    using type = int (CKestImage::*)(IplImage*, IplImage*, unsigned char*, unsigned char*, unsigned char*);
    friend type get(ColorTemperatureMethod);
};

template struct PrivateMember<OtsuMethod, &CKestImage::OTSU>;
template struct PrivateMember<DdilationMethod, &CKestImage::Ddilation>;
template struct PrivateMember<LongestLightMethod, &CKestImage::LongestLight>;
template struct PrivateMember<ColorTemperatureMethod, &CKestImage::ColorTemperature>;

}  // namespace kest_test
