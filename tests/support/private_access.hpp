// Reaching the private methods of CKestImage from the tests. An explicit
// instantiation may name a private member; the friend function it defines
// hands out the member pointer: (object.*get(kest::testing::OtsuMethod{}))(...).
#pragma once

#include "KestImage.h"

namespace kest::testing {

// Gives test code a way to call private CKestImage methods, settled wholly at compile time. Each
// use of the macro below makes a tag type and instantiates this template with the tag and a member
// pointer, and that instantiation defines the tag's get function. A test passes an empty tag
// object to get and applies the pointer it returns to a CKestImage.
template <typename Tag, typename Tag::type Member> struct PrivateMember {
    friend typename Tag::type get(Tag)
    {
        return Member;
    }
};

// The friend declaration inside the tag lets a call find get through its argument's type, though
// no ordinary declaration of it stands in the namespace. As each tag is a type of its own, the get
// functions are overloads that cannot be mixed up.
#define KEST_TEST_PRIVATE_METHOD(Tag, Method, ...)                                                           \
    struct Tag {                                                                                             \
        using type = __VA_ARGS__;                                                                            \
        friend type get(Tag);                                                                                \
    };                                                                                                       \
    template struct PrivateMember<Tag, &CKestImage::Method>

// The signature written here must be the method's own: a member pointer of another type is not
// accepted as the template argument, so a changed declaration in the class stops the build at its
// line in this list.
KEST_TEST_PRIVATE_METHOD(OtsuMethod, OTSU, int (CKestImage::*)(IplImage*, int));
KEST_TEST_PRIVATE_METHOD(DdilationMethod, Ddilation, void (CKestImage::*)(IplImage*, IplImage*, int, int));
KEST_TEST_PRIVATE_METHOD(LongestLightMethod, LongestLight, int (CKestImage::*)(IplImage*, int));
KEST_TEST_PRIVATE_METHOD(ColorTemperatureMethod, ColorTemperature,
                         int (CKestImage::*)(IplImage*, IplImage*, unsigned char*, unsigned char*,
                                             unsigned char*));
KEST_TEST_PRIVATE_METHOD(DwtMethod, DWT, void (CKestImage::*)(IplImage*, int));
KEST_TEST_PRIVATE_METHOD(IdwtMethod, IDWT, void (CKestImage::*)(IplImage*, int));
KEST_TEST_PRIVATE_METHOD(DwFilterMethod, DWFilter, void (CKestImage::*)(IplImage*, int));
KEST_TEST_PRIVATE_METHOD(WellnerMethod, Wellner, void (CKestImage::*)(IplImage*));
KEST_TEST_PRIVATE_METHOD(MidValueFilterMethod, MidValueFilter, void (CKestImage::*)(IplImage*));
KEST_TEST_PRIVATE_METHOD(DftRepairMethod, DFTRepair,
                         void (CKestImage::*)(IplImage*, IplImage*, unsigned char));
KEST_TEST_PRIVATE_METHOD(LightFittingMethod, LightFitting,
                         void (CKestImage::*)(IplImage*, IplImage*, int, unsigned char, CvRect));
KEST_TEST_PRIVATE_METHOD(DftFilterMethod, DFTFilter,
                         int (CKestImage::*)(CvMat*, int, float, int, bool, bool));
KEST_TEST_PRIVATE_METHOD(PowerSpectrumMethod, PowerSpectrum, void (CKestImage::*)(int, int, CvMat*));
KEST_TEST_PRIVATE_METHOD(ShiftDftMethod, ShiftDFT, void (CKestImage::*)(void*, void*));
KEST_TEST_PRIVATE_METHOD(CalcSpectrumsMethod, CalcSpectrums,
                         int (CKestImage::*)(IplImage*, IplImage*, IplImage*, int&, int&));

#undef KEST_TEST_PRIVATE_METHOD

} // namespace kest::testing
