#pragma once
// The test picture that screen capture tests and benches record: four coloured quadrants and a
// black square on their middle line that moves 8 px a frame at 60 frames a second, shown by
// ffplay borderless at the top left of an X display.

#include <string>

#include "platform/process.hpp"

namespace qvn::test {

struct Rgb {
    int r = 0, g = 0, b = 0;
};
// The quadrants top left, top right, bottom left, bottom right.
inline constexpr Rgb kQuadrants[4] = {{224, 48, 32}, {32, 192, 64}, {48, 80, 224}, {240, 240, 240}};

// The lavfi graph of the picture at `w`x`h`.
std::string picture_graph(int w, int h);

// ffplay with the picture on `display`, titled `title`, started by a shell that first runs
// `before` (shell words ending in "& ", or empty); start it with spawn_in_job so that the job
// ends whatever it started.
Command picture_command(const std::string& display, const std::string& title, int w, int h,
                        const std::string& before = "");

}  // namespace qvn::test
