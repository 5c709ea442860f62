// The object's lifetime and copying rule, and the library's free exports.
#include <cstddef>
#include <cstring>

#include "facade/facade.hpp"
#include "frame/frame.hpp"

// Hosts may read the colour means as one OpenCV scalar.
static_assert(offsetof(CKestImage, m_dMeanG) == offsetof(CKestImage, m_dMeanB) + sizeof(double));
// With 8-byte doubles red must start 16 bytes after blue, and the fourth mean 24; reordering or
// separating these fields stops the build.
static_assert(offsetof(CKestImage, m_dMeanR) == offsetof(CKestImage, m_dMeanB) + 2 * sizeof(double));
static_assert(offsetof(CKestImage, m_dMeanA) == offsetof(CKestImage, m_dMeanB) + 3 * sizeof(double));

int nKestImage = 0;

int fnKestImage(void)
{
    return 42;
}

CKestImage::CKestImage()
    : m_byGamma{}, m_byContrast{}, m_byGainR{}, m_byGainG{}, m_byGainB{}, m_pbySaturation(nullptr),
      m_dMeanB(0), m_dMeanG(0), m_dMeanR(0), m_dMeanA(0), m_fHighMean(0), m_fLowMean(0), m_fMean(0)
{
}

// Delegating first makes m_pbySaturation null, which the assignment tests before it allocates. It
// also means the object counts as constructed, so its destructor runs if that allocation throws.
CKestImage::CKestImage(const CKestImage& other) : CKestImage()
{
    *this = other;
}

CKestImage::~CKestImage()
{
    // Deleting null does nothing, so an object that never built a saturation table needs no test.
    delete[] m_pbySaturation;
    m_pbySaturation = nullptr;
}

CKestImage& CKestImage::operator=(const CKestImage& other)
{
    // Self-assignment must leave early, because memcpy may not be given overlapping memory.
    if (this == &other)
        return *this;
    // The only allocation comes first: if it fails, nothing has been copied yet.
    if (other.m_pbySaturation) {
        // An existing table is reused, as every table has the same size.
        if (!m_pbySaturation)
            m_pbySaturation = new unsigned char[kest::kSaturationTableSize];
        std::memcpy(m_pbySaturation, other.m_pbySaturation, kest::kSaturationTableSize);
    } else {
        // A source without a table leaves none here either, so null still means that none was
        // built.
        delete[] m_pbySaturation;
        m_pbySaturation = nullptr;
    }
    std::memcpy(m_byGamma, other.m_byGamma, sizeof m_byGamma);
    std::memcpy(m_byContrast, other.m_byContrast, sizeof m_byContrast);
    std::memcpy(m_byGainR, other.m_byGainR, sizeof m_byGainR);
    std::memcpy(m_byGainG, other.m_byGainG, sizeof m_byGainG);
    std::memcpy(m_byGainB, other.m_byGainB, sizeof m_byGainB);
    m_dMeanB = other.m_dMeanB;
    m_dMeanG = other.m_dMeanG;
    m_dMeanR = other.m_dMeanR;
    m_dMeanA = other.m_dMeanA;
    m_fHighMean = other.m_fHighMean;
    m_fLowMean = other.m_fLowMean;
    m_fMean = other.m_fMean;
    return *this;
}
