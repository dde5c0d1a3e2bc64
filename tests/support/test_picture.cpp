#include "support/test_picture.hpp"

#include <fmt/format.h>

#include "support/media_tools.hpp"

namespace qvn::test {

namespace {
std::string hex(const Rgb& c) { return fmt::format("0x{:02X}{:02X}{:02X}", c.r, c.g, c.b); }
}  // namespace

std::string picture_graph(int w, int h) {
    const int qw = w / 2, qh = h / 2;
    std::string g;
    const char* names[4] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) g += fmt::format("color=c={}:s={}x{}:r=60[{}];", hex(kQuadrants[i]), qw, qh, names[i]);
    g += "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack[q];";
    g += fmt::format("color=c=black:s=40x40:r=60[s];[q][s]overlay=x='mod(n*8,{})':y={}", w - 40, qh - 20);
    return g;
}

Command picture_command(const std::string& display, const std::string& title, int w, int h, const std::string& before) {
    const std::string line = before + "exec ffplay -loglevel error -an -noborder -left 0 -top 0 -x " + std::to_string(w) +
                             " -y " + std::to_string(h) + " -window_title " + test::quoted(std::filesystem::path(title)) + " -f lavfi -i " +
                             test::quoted(std::filesystem::path(picture_graph(w, h)));
    Command c("/bin/sh", {"-c", line});
    c.env = {{"DISPLAY", display}, {"SDL_AUDIODRIVER", "dummy"}};
    c.in = Stdio::null;
    c.out = Stdio::null;
    c.err = Stdio::null;
    return c;
}

}  // namespace qvn::test
