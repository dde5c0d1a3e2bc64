/*
 * Tests picture conversion through ffmpeg, and both tests first require the tool. A 3000x1000
 * picture made by ffmpeg must come out as a 256x256 PNG cut from its middle. Random bytes must be
 * refused with a fixed message and one log line for each grid setting that was tried. Both tests
 * check that the conversion leaves nothing behind in the temporary folder. OwnTempFolder does this
 * by pointing TMPDIR at a fresh folder for its own lifetime and counting what ends up there.
 */
#include "record/picture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "record/ffmpeg.hpp"
#include "support/tools.hpp"
#include "temp_dir.hpp"

namespace qvn {
namespace {
namespace fs = std::filesystem;

// Points the temporary folder at a fresh one while a conversion runs, so what the conversion
// leaves there can be counted.
class OwnTempFolder {
public:
    OwnTempFolder() {
        const char* old = std::getenv("TMPDIR");
        // The earlier value is kept only if TMPDIR was set, so the destructor can tell whether to
        // restore it or unset it.
        if (old) saved_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~OwnTempFolder() {
        // Puts the environment back the way it was, so later tests see the same TMPDIR as before
        // this object existed.
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1); else ::unsetenv("TMPDIR");
    }
    size_t entries() const {
        size_t n = 0;
        // Counts the top-level entries, both files and folders, without looking inside them.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
        return n;
    }

private:
    test::TempDir dir_;
    std::optional<std::string> saved_;
};

TEST(Picture, LargePngBecomesCentredSquare) {
    QVN_NEED_TOOL(require_ffmpeg().ok(), "ffmpeg");
    test::TempDir dir;
    auto big = dir.path() / "big.png";
    // 3000x1000: left third red, middle blue, right third green; the square is the middle.
    auto made = run_captured(Command(ffmpeg_exe_path(),
                                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=c=blue:size=3000x1000,drawbox=x=0:y=0:w=1000:h=1000:color=red:t=fill,"
                                      "drawbox=x=2000:y=0:w=1000:h=1000:color=green:t=fill",
                                      "-frames:v", "1", big.string()}),
                             0, std::chrono::seconds(20));
    ASSERT_TRUE(made.ok()) << made.error();
    // Starts as an error so that it can be assigned inside the scope below and checked after the
    // scope ends.
    Result<std::string> png = error("not run");
    {
        // The conversion runs while TMPDIR points at the fresh folder, so any work folder it makes
        // lands there.
        OwnTempFolder temp;
        png = convert_picture_file(*read_file_bytes(big));
        EXPECT_EQ(temp.entries(), 0u);  // the work folder is gone
    }
    ASSERT_TRUE(png.ok()) << png.error();
    // Bytes 1 to 3 of a PNG signature spell "PNG".
    EXPECT_EQ(png->substr(1, 3), "PNG");
    auto out = dir.path() / "out.png";
    ASSERT_TRUE(write_file_atomically(out, *png).ok());
    auto probe = run_captured_text(Command("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                       "stream=codec_name,width,height", "-of", "csv=p=0",
                                                       out.string()}),
                                   std::chrono::seconds(10));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(*probe, "png,256,256");
    // The middle pixel row is all blue: the centred square was taken.
    auto row = dir.path() / "row.rgb";
    // Cuts the single pixel row at y = 128, the middle of the 256-pixel output, as raw RGB.
    auto cut = run_captured(Command(ffmpeg_exe_path(), {"-v", "error", "-i", out.string(), "-vf", "crop=256:1:0:128",
                                                        "-f", "rawvideo", "-pix_fmt", "rgb24", row.string()}),
                            0, std::chrono::seconds(10));
    ASSERT_TRUE(cut.ok()) << cut.error();
    auto rgb = read_file_bytes(row);
    ASSERT_TRUE(rgb.ok());
    ASSERT_EQ(rgb->size(), 256u * 3);
    // Samples x = 0, 51, 102, 153, 204 and 255 across the row.
    for (size_t x = 0; x < 256; x += 51) {
        // A low red value and a high blue value mean the pixel is blue, not red or green.
        EXPECT_LT(static_cast<uint8_t>((*rgb)[x * 3]), 40) << x;
        EXPECT_GT(static_cast<uint8_t>((*rgb)[x * 3 + 2]), 200) << x;
    }
}

TEST(Picture, RandomBytesAreRefused) {
    QVN_NEED_TOOL(require_ffmpeg().ok(), "ffmpeg");
    test::TempDir dir;
    // The log goes to log.txt in this test's folder, so the conversion's messages can be read back
    // afterwards.
    ASSERT_TRUE(log_testing::point_log_at(dir.path()));
    std::mt19937 rng(7);
    std::string bytes(4096, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    OwnTempFolder temp;
    auto result = convert_picture_file(bytes);
    // The log is stopped before it is read, so that all of its text is in the file.
    log_testing::stop_log();
    EXPECT_EQ(temp.entries(), 0u);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "This file is not a picture the app can open.");
    std::string log = *read_file_bytes(dir.path() / "log.txt");
    EXPECT_NE(log.find("ffmpeg could not open the picture (grid false): "), std::string::npos) << log;
    EXPECT_NE(log.find("ffmpeg could not open the picture (grid true): "), std::string::npos) << log;
}

}  // namespace
}  // namespace qvn
