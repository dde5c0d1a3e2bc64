#pragma once
// Painting composed yuv444p pictures for the Apex detector tests: rectangles of one colour,
// rows with a chosen amount of horizontal activity, and the minimap tile's frame.

#include <cstdint>
#include <span>
#include <vector>

namespace qvn::ext::testing {

struct Yuv {
    int y = 0, u = 128, v = 128;
};

class Picture {
public:
    Picture(int width, int height, Yuv fill = {})
        : w_(width), h_(height), bytes_(static_cast<size_t>(3) * width * height) {
        paint(0, 0, width, height, fill);
    }

    int width() const { return w_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    std::span<const uint8_t> y() const { return plane(0); }
    std::span<const uint8_t> u() const { return plane(1); }
    std::span<const uint8_t> v() const { return plane(2); }

    uint8_t& at(int plane, int x, int y) {
        return bytes_[static_cast<size_t>(plane) * w_ * h_ + static_cast<size_t>(y) * w_ + static_cast<size_t>(x)];
    }
    void set(int x, int y, Yuv c) {
        at(0, x, y) = static_cast<uint8_t>(c.y);
        at(1, x, y) = static_cast<uint8_t>(c.u);
        at(2, x, y) = static_cast<uint8_t>(c.v);
    }
    // The w x h rectangle from (x0, y0).
    Picture& paint(int x0, int y0, int w, int h, Yuv c) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) set(x, y, c);
        }
        return *this;
    }
    // Only the Y plane of the rectangle.
    Picture& paint_y(int x0, int y0, int w, int h, int value) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) at(0, x, y) = static_cast<uint8_t>(value);
        }
        return *this;
    }
    // Y of pixels x0 to x1 of the rows alternates base, base + step, ...: every difference is `step`.
    Picture& stripes(int x0, int x1, int y0, int rows, int base, int step) {
        for (int y = y0; y < y0 + rows; ++y) {
            for (int x = x0; x <= x1; ++x) at(0, x, y) = static_cast<uint8_t>((x - x0) % 2 ? base + step : base);
        }
        return *this;
    }
    // One bump at x0 + 1 in a flat row: the differences from x0 on add up to `sum` (even).
    Picture& bump(int x0, int y, int sum) {
        at(0, x0 + 1, y) = static_cast<uint8_t>(at(0, x0, y) + sum / 2);
        return *this;
    }
    // The minimap frame in the 128 x 128 tile at row `top`: bright border rows 2-9 and 118-125,
    // columns 10-117, over a flat inside.
    Picture& minimap(int top, int border = 120, int inside = 60) {
        paint_y(0, top, 128, 128, inside);
        paint_y(10, top + 2, 108, 8, border);
        paint_y(10, top + 118, 108, 8, border);
        return *this;
    }

private:
    std::span<const uint8_t> plane(int i) const {
        return std::span<const uint8_t>(bytes_).subspan(static_cast<size_t>(i) * w_ * h_, static_cast<size_t>(w_) * h_);
    }

    int w_, h_;
    std::vector<uint8_t> bytes_;
};

}  // namespace qvn::ext::testing
