// Separate objects on separate threads share nothing: eight threads, each
// with objects and buffers of its own, run every public operation at once and
// must end exactly where the same work ends when done one thread at a time.
// The suite runs this under ThreadSanitizer too (scripts/test), which reports
// any unsynchronised access even when the results happen to agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "KestImage.h"
#include "support/object_state.hpp"

namespace {

constexpr int kThreads = 8;
// Larger side above 256 and both sides even: the wavelet correction takes its
// wavelet route; the flat fielding works at its own fixed size anyway.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A colour image that differs from thread to thread: a brightness ramp, a
// bright tinted block (the white balance's region) and a texture.
std::vector<unsigned char> makeImage(int seed)
{
    std::vector<unsigned char> image(static_cast<size_t>(kWidth) * kHeight * 3);
    uint32_t noise = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const bool bright = x > 60 + seed * 10 && x < 220 && y > 40 && y < 200;
            const int base = bright ? 190 : 40 + (x + y) / 8;
            unsigned char* pixel = &image[(static_cast<size_t>(y) * kWidth + x) * 3];
            pixel[0] = static_cast<unsigned char>(base + seed + noise % 9);
            pixel[1] = static_cast<unsigned char>(base + 5 + (noise >> 8) % 9);
            pixel[2] = static_cast<unsigned char>(base + 10 - seed + (noise >> 16) % 9);
        }
    return image;
}

// Everything the operations left behind, as bytes.
class Transcript
{
public:
    void add(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
    }
    template <typename T> void add(const std::vector<T>& values)
    {
        add(values.data(), values.size() * sizeof(T));
    }
    void add(int value)
    {
        add(&value, sizeof value);
    }
    void add(const CKestImage& image)
    {
        const kest::testing::ObjectState state = kest::testing::stateOf(image);
        add(state.gamma.data(), 256);
        add(state.contrast.data(), 256);
        add(state.gainR.data(), 256);
        add(state.gainG.data(), 256);
        add(state.gainB.data(), 256);
        add(state.saturation);
        add(state.means.data(), sizeof state.means);
        add(state.stats.data(), sizeof state.stats);
    }
    bool operator==(const Transcript& other) const
    {
        return bytes_ == other.bytes_;
    }
    size_t size() const
    {
        return bytes_.size();
    }

private:
    std::vector<unsigned char> bytes_;
};

// Every public operation once, on the thread's own objects and buffers.
Transcript runEveryOperation(int seed)
{
    Transcript out;
    const std::vector<unsigned char> source = makeImage(seed);
    const size_t samples = source.size();

    CKestImage tables;
    out.add(tables.MatrixSaturation(static_cast<unsigned char>(100 + seed)));
    out.add(tables.MatrixContrast(static_cast<unsigned char>(40 + seed)));
    out.add(tables.MatrixGamma(0.6f + 0.1f * seed));
    out.add(tables.MatrixRGB(64, static_cast<unsigned char>(70 + seed), 90));
    CKestImage copy(tables);
    CKestImage assigned;
    assigned = copy;
    out.add(assigned);

    CKestImage image;
    std::vector<unsigned char> buffer = source;
    out.add(image.HorzFlip(buffer.data(), kWidth, kHeight, 3));
    out.add(image.VertFlip(buffer.data(), kWidth, kHeight, 3));
    out.add(buffer);

    unsigned char gains[3] = {};
    out.add(image.WhiteBalace(&gains[0], &gains[1], &gains[2], buffer.data(), kWidth, kHeight));
    out.add(gains, sizeof gains);
    out.add(image);

    std::vector<float> map(samples, -1.0f);
    out.add(image.DFTFlatFielding(buffer.data(), map.data(), kWidth, kHeight, 3));
    out.add(map);
    out.add(image);

    std::vector<float> flat(samples, -1.0f);
    out.add(image.Pt2FlatFielding(buffer.data(), flat.data(), kWidth, kHeight, 3));
    out.add(flat);

    std::vector<unsigned char> corrected = buffer;
    out.add(image.DWTBkgndCorrect(corrected.data(), kWidth, kHeight, 3));
    out.add(corrected);
    out.add(image);

    std::vector<unsigned char> smoothed = source;
    out.add(image.DispelSawtooth(smoothed.data(), kWidth, kHeight, 3));
    out.add(smoothed);
    out.add(image);
    return out;
}

std::vector<Transcript> runOnEightThreads()
{
    std::vector<Transcript> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &results] { results[t] = runEveryOperation(t); });
    for (std::thread& thread : threads)
        thread.join();
    return results;
}

TEST(Threads, SeparateObjectsOnEightThreadsMatchOneThread)
{
    // Threads first and last: anything an operation keeps for the whole
    // process (a cache that its first call fills) is met both while empty,
    // by eight threads at once, and while full.
    const std::vector<Transcript> first = runOnEightThreads();
    std::vector<Transcript> sequential;
    for (int t = 0; t < kThreads; ++t)
        sequential.push_back(runEveryOperation(t));
    const std::vector<Transcript> last = runOnEightThreads();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(first[t] == sequential[t]) << "thread " << t << ", first round";
        EXPECT_TRUE(last[t] == sequential[t]) << "thread " << t << ", last round";
    }
}

} // namespace
