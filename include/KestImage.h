// KestImage: correction algorithms for 8-bit colour images.
//
// The one public header. A host creates a CKestImage and calls it with pixel
// buffers it owns: nWidth x nHeight pixels of nChannels bytes each (colour
// pixels blue, green, red), rows back to back without gaps, row 0 first.
// Public operations return 1 when done and 0 when they refuse their
// arguments; a refused call changes neither the buffer nor the object.
//
// Sizes: every buffer operation refuses (0) a width, height or channel count
// that is not positive, and sizes whose byte count nWidth * nHeight *
// nChannels does not fit in an int.
#ifndef KESTIMAGE_H
#define KESTIMAGE_H

#include <opencv2/core/types_c.h>

#if defined(_WIN32)
#if defined(KESTIMAGE_EXPORTS)
#define KESTIMAGE_API __declspec(dllexport)
#else
#define KESTIMAGE_API __declspec(dllimport)
#endif
#else
#define KESTIMAGE_API __attribute__((visibility("default")))
#endif

class KESTIMAGE_API CKestImage
{
public:
    // A new object has no saturation table; every other table, the colour
    // means and the statistics start at 0.
    CKestImage();
    // Copies follow operator=: the target gets a saturation table of its own.
    CKestImage(const CKestImage& other);
    // Releases the saturation table.
    ~CKestImage();
    // Copies the tables, colour means and statistics by value. The target
    // ends with its own copy of the source's saturation table (reusing its
    // block if it has one), or with none when the source has none.
    // Assigning an object to itself changes nothing.
    CKestImage& operator=(const CKestImage& other);

    // Tone tables. The library builds them; the host applies them.
    // Saturation table, factor in 1/128: entry a * 256 + b is
    // clamp(a + floor(s * (b - a) / 128), 0, 255). Allocates the table on the
    // first call. Always 1.
    int MatrixSaturation(unsigned char bySaturation);
    // Contrast table, setting 0 to 100 (50 is neutral). Refuses above 100.
    int MatrixContrast(unsigned char byContrast);
    // Gamma table, 0.2 <= fGamma <= 1.5 (1 is neutral). Refuses a gamma
    // outside the range or not a number.
    int MatrixGamma(float fGamma);
    // Gain tables in 1/64: entry i is min(255, floor(i * gain / 64)). Always 1.
    int MatrixRGB(unsigned char byGainR, unsigned char byGainG, unsigned char byGainB);

    // In-place mirror images: HorzFlip reverses the pixels of every row,
    // VertFlip the order of the rows. Refuse (0, buffer untouched) a null
    // buffer or a negative size; zero sizes leave the buffer as it is and
    // return 1.
    int HorzFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);
    int VertFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

    // Automatic white balance of a colour buffer (3 channels, read only):
    // writes the red, green and blue gains in 1/64 and leaves the colour means
    // of the bright regions in m_dMeanB, m_dMeanG, m_dMeanR.
    int WhiteBalace(unsigned char* pbyGainR, unsigned char* pbyGainG, unsigned char* pbyGainB,
                    unsigned char* pbyImage, int nWidth, int nHeight);

private:
    int OTSU(IplImage* pGray, int nIterations);
    void Ddilation(IplImage* pSrc, IplImage* pDst, int nHalfW, int nHalfH);
    int LongestLight(IplImage* pMask, int bHorizontal);
    int ColorTemperature(IplImage* pColor, IplImage* pMask, unsigned char* pbyGainR,
                         unsigned char* pbyGainG, unsigned char* pbyGainB);

public:
    // Background correction of a colour buffer, in place.
    int DWTBkgndCorrect(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

private:
    void DWT(IplImage* pImage, int nLevels);
    void IDWT(IplImage* pImage, int nLevels);
    void DWFilter(IplImage* pImage, int nLevels);
    void Wellner(IplImage* pGray);
    void MidValueFilter(IplImage* pGray);

public:
    // Flat-field gain map of a colour buffer (read only), nWidth * nHeight * 3
    // floats in the buffer's order.
    int DFTFlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight,
                        int nChannels);

private:
    void DFTRepair(IplImage* pMask, IplImage* pPlane, unsigned char byFill);
    void LightFitting(IplImage* pMask, IplImage* pPlane, int nLevel, unsigned char byFill,
                      CvRect rcArea);
    int DFTFilter(CvMat* pFilter, int nType, float fRadius, int nOrder, bool bHighPass,
                  bool bScaleAxes);
    void PowerSpectrum(int nRows, int nCols, CvMat* pSpectrum);
    void ShiftDFT(void* pSrc, void* pDst);
    int CalcSpectrums(IplImage* pColor, IplImage* pMask, IplImage* pBlue, int& nLevel,
                      int& bGray);

public:
    // Gain map of a flat reference frame: channel mean / sample.
    int Pt2FlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight,
                        int nChannels);
    // 3 x 3 Gaussian blur of the buffer, in place.
    int DispelSawtooth(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

    unsigned char m_byGamma[256];
    unsigned char m_byContrast[256];
    unsigned char m_byGainR[256];
    unsigned char m_byGainG[256];
    unsigned char m_byGainB[256];
    // Null, or an owned block of 65536 bytes: entry (a, b) at a * 256 + b.
    unsigned char* m_pbySaturation;
    // Colour means of the last white-balance estimate, laid out as the four
    // components of an OpenCV scalar: channel 0 (blue), 1 (green), 2 (red),
    // then a fourth component written only with the other three.
    double m_dMeanB;
    double m_dMeanG;
    double m_dMeanR;
    double m_dMeanA;
    // Statistics of the last Otsu threshold: upper class, lower class, image.
    float m_fHighMean;
    float m_fLowMean;
    float m_fMean;
};

extern KESTIMAGE_API int nKestImage;
KESTIMAGE_API int fnKestImage(void);

#endif
