// A host built against the installed library: objects, copies, flips, tables.
#include <KestImage.h>

#include <cstdio>

// Uses the installed header and library as an outside program would. main passes its expectations
// through check, which prints a failed one and raises this shared counter instead of stopping, so
// one run reports all that is wrong. The counter then decides the last line printed and the exit
// code.
static int failures = 0;

static void check(bool ok, const char* what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main()
{
    check(fnKestImage() == 42, "fnKestImage returns 42");
    check(nKestImage == 0, "nKestImage is 0");

    CKestImage* image = new CKestImage;
    check(image->m_pbySaturation == nullptr, "a new object has no saturation table");
    check(image->MatrixSaturation(64) == 1, "MatrixSaturation");
    check(image->m_pbySaturation[0 * 256 + 255] == 127, "saturation entry (0, 255)");
    check(image->MatrixGamma(0.5f) == 1 && image->m_byGamma[128] == 64, "gamma table");
    check(image->MatrixContrast(101) == 0, "contrast above 100 refused");
    check(image->MatrixRGB(128, 64, 32) == 1 && image->m_byGainR[127] == 254 && image->m_byGainB[255] == 127,
          "gain tables");

    CKestImage copy(*image);
    check(copy.m_pbySaturation != image->m_pbySaturation && copy.m_pbySaturation[255] == 127,
          "a copy owns its own saturation table");
    CKestImage assigned;
    assigned = copy;
    delete image;
    check(assigned.m_byGamma[128] == 64, "assignment copies the tables");

    unsigned char row[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // One row of three pixels with three bytes each: the pixels change places but their bytes keep
    // their order, giving 7 8 9 4 5 6 1 2 3.
    check(copy.HorzFlip(row, 3, 1, 3) == 1 && row[0] == 7 && row[3] == 4 && row[8] == 3, "HorzFlip");
    unsigned char rows[] = {1, 2, 3, 4, 5, 6};
    // Three rows of two one-byte pixels become 5 6, 3 4, 1 2.
    check(copy.VertFlip(rows, 2, 3, 1) == 1 && rows[0] == 5 && rows[2] == 3 && rows[5] == 2, "VertFlip");

    std::printf("%s\n", failures ? "host: FAILED" : "host: ok");
    return failures ? 1 : 0;
}
