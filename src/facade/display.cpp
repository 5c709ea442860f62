// The power-spectrum method: the caller's spectrum checked, then shown by the
// window code of display/display.hpp, which no other method reaches.
#include "display/display.hpp"
#include "facade/facade.hpp"

void CKestImage::PowerSpectrum(int nRows, int nCols, CvMat* pSpectrum)
{
    const cv::Mat spectrum = kest::asMat(pSpectrum);
    if (spectrum.empty() || spectrum.rows != nRows || spectrum.cols != nCols || spectrum.type() != CV_64FC2)
        return;
    kest::showPowerSpectrum(spectrum);
}
