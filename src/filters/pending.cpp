// Placeholders that refuse until the smoothing filters are built.
#include "KestImage.h"

void CKestImage::MidValueFilter(IplImage*) {}
int CKestImage::DispelSawtooth(unsigned char*, int, int, int)
{
    return 0;
}
