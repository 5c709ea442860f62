// KestImage: correction algorithms for 8-bit colour images.
//
// The one public header. A host creates a CKestImage and calls it with pixel
// buffers it owns: nWidth x nHeight pixels of nChannels bytes each (colour
// pixels blue, green, red), rows back to back without gaps, row 0 first.
//
// Results: public operations return 1 when done and 0 otherwise. A 0 is
// either a refusal or a failure:
// - A refusal (bad arguments, listed with each method) changes nothing: not
//   the buffer, not the outputs, not a member of the object. Every buffer
//   operation refuses a null buffer or output, a width, height or channel
//   count that is not positive, and sizes whose byte count
//   nWidth * nHeight * nChannels does not fit in an int; a null pointer is
//   refused whatever the sizes.
// - A failure (good arguments, nothing to measure) returns 0 with the
//   changes its method lists, and no others.
// Outputs are written only within the sizes given: a gain map of
// nWidth * nHeight * 3 floats, a buffer of nWidth * nHeight * nChannels bytes.
//
// Threads: an object is used by one thread at a time; separate objects may be
// used on separate threads at once and give the same results as on one.
// Operations may split their work over OpenCV's worker threads (the pool that
// OpenCV's own calls use, sized by cv::setNumThreads); the results are the
// same bit for bit whatever the number of threads, and cv::setNumThreads(1)
// keeps every call on the caller's thread.
//
// Memory: the wavelet correction and the frequency-domain flat fielding keep
// the working images they free (up to 256 MB in all, shared by every object
// and thread) and use them again in later calls of the same sizes, which
// spares the system filling fresh pages; they are not returned to the system
// while the library is loaded. Results never depend on them.
//
// The library throws nothing of its own; a failed allocation reaches the host
// as std::bad_alloc or as OpenCV's exception.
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

    // Tone tables. The library builds them; the host applies them. Each
    // changes its own table or tables and no other member.
    // Saturation table, factor in 1/128: entry a * 256 + b is
    // clamp(a + floor(s * (b - a) / 128), 0, 255). Allocates the table on the
    // first call and rewrites that block on later ones. Refuses nothing: 1.
    int MatrixSaturation(unsigned char bySaturation);
    // Contrast table, setting 0 to 100 (50 is neutral). Refuses (0, table
    // unchanged) a setting above 100.
    int MatrixContrast(unsigned char byContrast);
    // Gamma table, 0.2 <= fGamma <= 1.5 (single-precision bounds; 1 is
    // neutral). Refuses (0, table unchanged) a gamma outside the range, an
    // infinity and a gamma that is not a number.
    int MatrixGamma(float fGamma);
    // Gain tables in 1/64: entry i is min(255, floor(i * gain / 64)).
    // Refuses nothing: 1.
    int MatrixRGB(unsigned char byGainR, unsigned char byGainG, unsigned char byGainB);

    // In-place mirror images: HorzFlip reverses the pixels of every row,
    // VertFlip the order of the rows; pixels move whole. Neither reads nor
    // writes a member. Refuse (0, buffer untouched) a null buffer, a negative
    // size, and sizes whose byte count does not fit in an int; a width,
    // height or channel count of 0 leaves the buffer as it is and returns 1,
    // however large the other (non-negative) sizes.
    int HorzFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);
    int VertFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

    // Automatic white balance of a colour buffer (3 channels, read only).
    // Refuses (0, nothing written, no member changed) a null gain pointer
    // (any of the three), a null buffer and bad sizes (nWidth * nHeight * 3
    // must fit in an int).
    // 1: writes the red, green and blue gains in 1/64 (64 x the largest mean
    // / the channel's mean, truncated, at most 255), the colour means of the
    // bright regions (whole levels, at least 1) in m_dMeanB, m_dMeanG,
    // m_dMeanR, and the Otsu statistics of its grey image.
    // 0 with good arguments (no bright region qualifies: an all-black or a
    // clipped white image): only the Otsu statistics change; gains and colour
    // means are not written.
    int WhiteBalace(unsigned char* pbyGainR, unsigned char* pbyGainG, unsigned char* pbyGainB,
                    unsigned char* pbyImage, int nWidth, int nHeight);

private:
    // The private members below are exported with the class and called by
    // the public operations. Each leaves its images, outputs and the object
    // unchanged for a null image or one of another type or size than it
    // names (a result of 1 for OTSU and LongestLight, 0 for ColorTemperature
    // and CalcSpectrums, -1 for DFTFilter).
    // Iterated Otsu threshold of an 8-bit one-channel image; m_fMean always,
    // m_fLowMean and m_fHighMean when a pass finds a split.
    int OTSU(IplImage* pGray, int nIterations);
    // Rectangular erosion of an 8-bit one-channel image into another of its
    // size; nothing for negative half-sizes.
    void Ddilation(IplImage* pSrc, IplImage* pDst, int nHalfW, int nHalfH);
    int LongestLight(IplImage* pMask, int bHorizontal);
    // Gains and colour means from the qualifying pixels under the mask; 0,
    // nothing written, when a gain pointer is null or no pixel qualifies.
    int ColorTemperature(IplImage* pColor, IplImage* pMask, unsigned char* pbyGainR, unsigned char* pbyGainG,
                         unsigned char* pbyGainB);

public:
    // Background correction of a colour buffer, in place: white balance, the
    // brightness flattened by a wavelet transform, weak colour removed, a
    // light blur.
    // Refuses (0, buffer untouched, no member changed) a null buffer, a
    // channel count other than 3 and bad sizes.
    // 0 with good arguments, in two cases: the white balance finds no bright
    // region (buffer untouched; the Otsu statistics change as in
    // WhiteBalace), or the larger side is 256 or less (the buffer is left
    // white-balanced; colour means and Otsu statistics as in WhiteBalace).
    // 1: corrected; the colour means are the white balance's, the Otsu
    // statistics those of the saturation plane (its class means only when it
    // has a split, else the white balance's). Sizes for which the wavelet
    // transform does not fit (optimal DFT sizes not multiples of 2^L, or a
    // side of exactly 2^L) are corrected without flattening the brightness.
    int DWTBkgndCorrect(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

private:
    // Wavelet transform, its inverse and the band filter, in place, on a
    // one-channel image of 32-bit floats whose sides are multiples of 2^L and
    // at least 2^(L+1); any other image, or levels below 1, is left unchanged.
    void DWT(IplImage* pImage, int nLevels);
    void IDWT(IplImage* pImage, int nLevels);
    void DWFilter(IplImage* pImage, int nLevels);
    // Adaptive threshold of an 8-bit one-channel image, in place.
    void Wellner(IplImage* pGray);
    // Switching median filter of an 8-bit one-channel image, in place;
    // images with fewer than 5 rows or columns are left unchanged.
    void MidValueFilter(IplImage* pGray);

public:
    // Flat-field gain map of a colour buffer (read only): nWidth * nHeight * 3
    // floats in the buffer's order, each the channel's target level over the
    // estimated illumination there (finite and positive).
    // Refuses (0, map and buffer untouched, no member changed) a null buffer,
    // a null map, a channel count other than 3 and bad sizes.
    // 0 with good arguments (the white balance finds no bright region): the
    // map is untouched; only the Otsu statistics change.
    // 1: the map is written; the colour means hold the map's targets and the
    // Otsu statistics those of the last threshold taken.
    int DFTFlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight, int nChannels);

private:
    // Paint the objects of an 8-bit plane over with background, in place;
    // planes (or areas) with a side below 16 are left unchanged.
    void DFTRepair(IplImage* pMask, IplImage* pPlane, unsigned char byFill);
    void LightFitting(IplImage* pMask, IplImage* pPlane, int nLevel, unsigned char byFill, CvRect rcArea);
    // Fills a square matrix of pairs of doubles with a frequency response: 0,
    // or -1 with nothing written for a radius outside (0, side / 2], an
    // unknown kind, a Butterworth order below 1 or another matrix.
    int DFTFilter(CvMat* pFilter, int nType, float fRadius, int nOrder, bool bHighPass, bool bScaleAxes);
    // Shows the log-magnitude of a spectrum (nRows x nCols pairs of doubles)
    // in the window "src", then "dst", in turn for the whole process; nothing
    // for a spectrum of other sizes or type.
    void PowerSpectrum(int nRows, int nCols, CvMat* pSpectrum);
    void ShiftDFT(void* pSrc, void* pDst);
    // Prepares the flat fielding of a 512 x 512 colour image: white balance,
    // grey or colour case, mask, level and target means.
    int CalcSpectrums(IplImage* pColor, IplImage* pMask, IplImage* pBlue, int& nLevel, int& bGray);

public:
    // Gain map of a flat reference frame (3 channels, read only): each
    // sample's channel mean over the frame divided by the sample (a sample of
    // 0 divides as 1), nWidth * nHeight * 3 floats in the buffer's order.
    // Reads and writes no member. Refuses (0, map untouched) a null buffer, a
    // null map, a channel count other than 3 and bad sizes; otherwise 1.
    int Pt2FlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight, int nChannels);
    // 3 x 3 Gaussian blur of the buffer, in place, every channel on its own,
    // borders replicated. Reads and writes no member. Refuses (0, buffer
    // untouched) a null buffer, a channel count other than 1, 3 or 4 and bad
    // sizes; otherwise 1.
    int DispelSawtooth(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels);

    // The members are the host's to read; the operations above say which of
    // them each one writes.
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

// fnKestImage returns 42; nKestImage is 0 and used by nothing.
extern KESTIMAGE_API int nKestImage;
KESTIMAGE_API int fnKestImage(void);

#endif
