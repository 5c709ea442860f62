// Placeholders that refuse until the wavelet background correction is built.
#include "KestImage.h"

int CKestImage::DWTBkgndCorrect(unsigned char*, int, int, int)
{
    return 0;
}
void CKestImage::DWT(IplImage*, int) {}
void CKestImage::IDWT(IplImage*, int) {}
void CKestImage::DWFilter(IplImage*, int) {}
