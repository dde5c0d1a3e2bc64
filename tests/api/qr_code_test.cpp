// The connection code: its size rule, its exact SVG form, and that a reader gets the payload back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/qr_code.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// The shell's "command -v" exits 0 only when the tool is found on PATH; its output is discarded.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Each width is the module count times the module size plus a 4-module quiet zone on each side.
// For 21 modules, 21×7+2×28 is 203; for 41 modules, 41×5+2×20 is 245.
TEST(ApiQrCode, DrawsModulesAtTheSizeRule) {
    struct Case {
        int n;
        std::string width;
    };
    for (const Case& c : {Case{21, "203"}, Case{41, "245"}, Case{25, "231"}}) {
        std::string svg = draw_qr_svg(c.n, std::vector<bool>(size_t(c.n) * c.n, false));
        EXPECT_NE(svg.find("width=\"" + c.width + "\" height=\"" + c.width + "\" viewBox=\"0 0 " + c.width + " " + c.width),
                  std::string::npos)
            << c.n;
    }
    // One dark module at row 0, column 1 of a 21-module code: 7 px modules, quiet zone 28 px.
    std::vector<bool> dark(21 * 21, false);
    // Index 1 is row 0, column 1 in row-major order, so the square starts at x 28+7 = 35, y 28,
    // and is 7 px wide.
    dark[1] = true;
    EXPECT_EQ(draw_qr_svg(21, dark),
              "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
              "width=\"203\" height=\"203\" viewBox=\"0 0 203 203\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
              "width=\"203\" height=\"203\" fill=\"#fff\"/><path fill=\"#000\" d=\"M35 28h7v7H35V28\"/></svg>");
}

TEST(ApiQrCode, AReaderGetsTheAddressAndTokenBack) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    // The payload {"address":"…","token":"…"} is 12+18+11+48+2 = 91 bytes. Version 6 has 41
    // modules, hence the 245 px width.
    auto svg = api_qr_svg("192.168.1.20:47625", token);
    ASSERT_TRUE(svg);
    // 91 bytes at level M need version 6.
    EXPECT_NE(svg->find("width=\"245\""), std::string::npos);
    // A missing tool fails the test when CI is "true" and skips it otherwise.
    if (!have("rsvg-convert") || !have("zbarimg")) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "rsvg-convert or zbarimg is missing";
        GTEST_SKIP() << "no rsvg-convert or zbarimg";
    }
    char dir_template[] = "/tmp/qvn-qr-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    std::ofstream(dir / "code.svg") << *svg;
    // The paths are single-quoted for the shell, and && lets zbarimg run only if the SVG was
    // rasterised.
    const std::string command = "rsvg-convert -o '" + (dir / "code.png").string() + "' '" + (dir / "code.svg").string() +
                                "' && zbarimg --quiet --raw '" + (dir / "code.png").string() + "' > '" +
                                (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir / "out.txt");
    std::stringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, "{\"address\":\"192.168.1.20:47625\",\"token\":\"" + token + "\"}");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qvn
