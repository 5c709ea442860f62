// Placeholders that refuse until two-point flat fielding and the spectrum display are built.
#include "KestImage.h"

void CKestImage::PowerSpectrum(int, int, CvMat*) {}
void CKestImage::ShiftDFT(void*, void*) {}
int CKestImage::Pt2FlatFielding(unsigned char*, float*, int, int, int)
{
    return 0;
}
