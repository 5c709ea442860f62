// The tone methods: each builds one of the object's tables with its function
// of tone/tone.hpp.
#include "tone/tone.hpp"
#include "facade/facade.hpp"
#include "frame/frame.hpp"

// Each method turns a setting into a table that the object keeps. MatrixContrast and MatrixGamma
// test the setting first, so a refused one returns 0 and leaves the former table intact.
int CKestImage::MatrixSaturation(unsigned char bySaturation)
{
    // Allocated on first use and overwritten by later calls; the destructor frees it.
    if (!m_pbySaturation)
        m_pbySaturation = new unsigned char[kest::kSaturationTableSize];
    kest::buildSaturationTable(bySaturation, m_pbySaturation);
    return 1;
}

int CKestImage::MatrixContrast(unsigned char byContrast)
{
    if (!kest::isContrastSetting(byContrast))
        return 0;
    kest::buildContrastTable(byContrast, m_byContrast);
    return 1;
}

int CKestImage::MatrixGamma(float fGamma)
{
    if (!kest::isGammaSetting(fGamma))
        return 0;
    kest::buildGammaTable(fGamma, m_byGamma);
    return 1;
}

int CKestImage::MatrixRGB(unsigned char byGainR, unsigned char byGainG, unsigned char byGainB)
{
    kest::buildGainTable(byGainR, m_byGainR);
    kest::buildGainTable(byGainG, m_byGainG);
    kest::buildGainTable(byGainB, m_byGainB);
    return 1;
}
