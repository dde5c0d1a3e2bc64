// The frame handler's picture maths: where a source sits in the frame, the colours it turns into,
// and which pictures the 30-a-second cadence keeps.

#include "record/frame_handler.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qvn {
namespace {

using namespace std::chrono_literals;

TEST(FitRect, CentresTheLargestPictureOfTheSameShape) {
    struct Case {
        uint32_t sw, sh, fw, fh;
        FitRect want;
    };
    const Case cases[] = {
        {2560, 1440, 1920, 1080, {0, 0, 1920, 1080}},
        {1280, 1024, 1920, 1080, {284, 0, 1350, 1080}},
        {3440, 1440, 1920, 1080, {0, 138, 1920, 802}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1, 1000, 1280, 720, {638, 0, 2, 720}},  // a sliver is at least 2 wide
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_rect(c.sw, c.sh, c.fw, c.fh), c.want) << c.sw << "x" << c.sh << " into " << c.fw << "x" << c.fh;
    }
}

struct Bgra {
    uint8_t b, g, r;
};

// A picture of one colour, with `pad` bytes after each row.
std::vector<uint8_t> plain(uint32_t w, uint32_t h, Bgra c, size_t pad = 0) {
    std::vector<uint8_t> px((w * 4 + pad) * h, 0xee);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = px.data() + y * (w * 4 + pad) + x * 4;
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    return px;
}

TEST(Nv12Conversion, ColoursTurnIntoTheirLimitedRangeValues) {
    struct Case {
        Bgra colour;
        std::array<int, 3> yuv;
    };
    const Case cases[] = {
        {{0, 0, 0}, {16, 128, 128}},     {{255, 255, 255}, {235, 128, 128}}, {{0, 0, 255}, {63, 102, 240}},
        {{0, 255, 0}, {172, 42, 26}},    {{255, 0, 0}, {32, 240, 118}},
    };
    for (const auto& c : cases) {
        for (size_t pad : {size_t(0), size_t(12)}) {
            auto px = plain(8, 4, c.colour, pad);
            ScreenPicture pic{px.data(), 8, 4, 8 * 4 + pad};
            Nv12Frame f = bgra_to_nv12(pic, 8, 4);
            ASSERT_EQ(f->size(), nv12_size(8, 4));
            EXPECT_EQ((*f)[0], c.yuv[0]);
            EXPECT_EQ((*f)[8 * 4 - 1], c.yuv[0]);
            EXPECT_EQ((*f)[8 * 4], c.yuv[1]);
            EXPECT_EQ((*f)[8 * 4 + 1], c.yuv[2]);
        }
    }
}

TEST(Nv12Conversion, BarsAreBlackAndThePictureIsSampledNearest) {
    // A 4x4 source, left half red, right half blue, into a 16x8 frame: picture 8x8 at x 4.
    std::vector<uint8_t> px = plain(4, 4, {0, 0, 255});
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 2; x < 4; ++x) px[y * 16 + x * 4 + 0] = 255, px[y * 16 + x * 4 + 2] = 0;
    Nv12Frame f = bgra_to_nv12(ScreenPicture{px.data(), 4, 4, 16}, 16, 8);
    const uint8_t* luma = f->data();
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const int want = (x < 4 || x >= 12) ? 16 : (x < 8 ? 63 : 32);
            EXPECT_EQ(luma[y * 16 + x], want) << x << "," << y;
        }
    }
    const uint8_t* uv = f->data() + 16 * 8;
    EXPECT_EQ(uv[0], 128);
    EXPECT_EQ(uv[1], 128);
    EXPECT_EQ(uv[4], 102);
    EXPECT_EQ(uv[5], 240);
    EXPECT_EQ(uv[8], 240);
    EXPECT_EQ(uv[9], 118);
}

TEST(Nv12Conversion, EachPixelHasItsLumaAndEachBlockTheColourOfItsMean) {
    // Red, green, blue, white over black, black, white, white; rows padded or not.
    const Bgra top[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    const Bgra bottom[4] = {{0, 0, 0}, {0, 0, 0}, {255, 255, 255}, {255, 255, 255}};
    for (size_t pad : {size_t(0), size_t(12)}) {
        const size_t stride = 4 * 4 + pad;
        std::vector<uint8_t> px(stride * 2, 0xee);
        for (uint32_t x = 0; x < 4; ++x) {
            const Bgra* c[2] = {&top[x], &bottom[x]};
            for (size_t y = 0; y < 2; ++y) {
                uint8_t* p = px.data() + y * stride + x * 4;
                p[0] = c[y]->b, p[1] = c[y]->g, p[2] = c[y]->r, p[3] = 255;
            }
        }
        Nv12Frame f = bgra_to_nv12(ScreenPicture{px.data(), 4, 2, stride}, 4, 2);
        const std::vector<uint8_t> want = {63, 172, 32, 235, 16, 16, 235, 235, 100, 130, 156, 126};
        EXPECT_EQ(*f, want) << "pad " << pad;
    }
}

TEST(Nv12Conversion, AFrameStillHeldIsNotWrittenOver) {
    Nv12Scratch scratch;
    auto red = plain(8, 4, {0, 0, 255});
    auto blue = plain(8, 4, {255, 0, 0});
    Nv12Frame first = bgra_to_nv12(ScreenPicture{red.data(), 8, 4, 32}, 8, 4, scratch);
    for (int i = 0; i < 10; ++i) {
        Nv12Frame next = bgra_to_nv12(ScreenPicture{blue.data(), 8, 4, 32}, 8, 4, scratch);
        EXPECT_EQ((*next)[0], 32);
    }
    EXPECT_EQ((*first)[0], 63);
    EXPECT_EQ((*first)[8 * 4 + 1], 240);
}

// How many of `count` frames `apart` from each other the pacer keeps.
int kept(FramePacer& pacer, std::chrono::nanoseconds start, std::chrono::nanoseconds apart, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += pacer.take(start + apart * i) ? 1 : 0;
    return n;
}

TEST(FramePacer, KeepsThirtyASecondAndRestartsAfterAGap) {
    FramePacer at60;
    EXPECT_EQ(kept(at60, 0ns, 16'666'667ns, 60), 30);
    FramePacer at25;
    EXPECT_EQ(kept(at25, 0ns, 40ms, 25), 25);
    FramePacer gap;
    EXPECT_TRUE(gap.take(0ns));
    EXPECT_TRUE(gap.take(5s));          // after a pause the next frame is used at once
    EXPECT_FALSE(gap.take(5s + 20ms));  // and the cadence counts from it
    EXPECT_TRUE(gap.take(5s + 34ms));
}

}  // namespace
}  // namespace qvn
