// Placeholders that refuse until the frequency-domain flat fielding is built.
#include "KestImage.h"

void CKestImage::Wellner(IplImage*) {}
int CKestImage::DFTFlatFielding(unsigned char*, float*, int, int, int)
{
    return 0;
}
void CKestImage::DFTRepair(IplImage*, IplImage*, unsigned char) {}
void CKestImage::LightFitting(IplImage*, IplImage*, int, unsigned char, CvRect) {}
int CKestImage::DFTFilter(CvMat*, int, float, int, bool, bool)
{
    return -1;
}
int CKestImage::CalcSpectrums(IplImage*, IplImage*, IplImage*, int&, int&)
{
    return 0;
}
