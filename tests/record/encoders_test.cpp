/*
 * Tests encoder choice, broken marks, encoder arguments and the probe cache. pick_encoder_from
 * goes through encoder_table in table order and takes the first usable, unbroken encoder for a
 * requested codec, falling back to libx264. encoder_cache_key fingerprints the ffmpeg file and the
 * graphics adapters. probe_or_cached reuses a JSON cache file only when its key matches and every
 * table row has a boolean result; otherwise it probes every row and rewrites the file. The last
 * test runs the real probe and checks the chosen encoder, the cache file and the log lines.
 */
#include "record/encoders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "record/ffmpeg.hpp"
#include "temp_dir.hpp"
#include "support/tools.hpp"

namespace qvn {
namespace {

// Builds probe results in the real shape: one (name, usable) pair per encoder_table row in table
// order, true only for the listed names.
UsableEncoders usable_only(std::initializer_list<std::string> names) {
    UsableEncoders flags;
    for (const auto& row : encoder_table())
        flags.emplace_back(row.name, std::find(names.begin(), names.end(), row.name) != names.end());
    return flags;
}

// Rows show that a null usable pointer (no probe yet) gives libx264 and that encoder_table order
// wins over the order of the requested codecs. Broken names are skipped, and a broken entry that
// is not an encoder changes nothing. libx264 is returned even when the probe found it unusable,
// and an unknown codec also falls back to it.
TEST(Encoders, PickTable) {
    const auto nvenc_qsv = usable_only({"av1_nvenc", "h264_qsv", "libx264"});
    const auto h264_all = usable_only({"h264_nvenc", "h264_amf", "libx264"});
    const auto none = usable_only({});
    struct Case {
        const char* name;
        std::vector<std::string> codecs;
        const UsableEncoders* usable;
        std::vector<std::string> broken;
        const char* expected;
    } cases[] = {
        {"empty list", {}, &nvenc_qsv, {}, "libx264"},
        {"before the probe", {"av1", "h264"}, nullptr, {}, "libx264"},
        {"table order decides", {"av1", "hevc", "h264"}, &nvenc_qsv, {}, "av1_nvenc"},
        {"list order does not matter", {"h264", "av1"}, &nvenc_qsv, {}, "av1_nvenc"},
        {"h264 only", {"h264"}, &nvenc_qsv, {}, "h264_qsv"},
        {"no usable hevc falls back to libx264", {"hevc"}, &nvenc_qsv, {}, "libx264"},
        {"broken skipped", {"h264"}, &h264_all, {"h264_nvenc"}, "h264_amf"},
        {"all broken", {"h264"}, &h264_all, {"h264_nvenc", "h264_amf"}, "libx264"},
        {"gfxcapture entry changes nothing", {"av1"}, &nvenc_qsv, {"gfxcapture"}, "av1_nvenc"},
        {"libx264 unusable is still the fallback", {"h264"}, &none, {}, "libx264"},
        {"unknown codec", {"vp9"}, &nvenc_qsv, {}, "libx264"},
    };
    for (const auto& c : cases) {
        EncoderChoice got = pick_encoder_from(c.codecs, c.usable, c.broken);
        EXPECT_EQ(got.name, c.expected) << c.name;
    }
    // The whole choice is compared, showing av1_nvenc carries codec "av1" and its own third value
    // from the table.
    EXPECT_EQ(pick_encoder_from({"av1"}, &nvenc_qsv, {}), (EncoderChoice{"av1_nvenc", "av1", 0.55}));
    EXPECT_EQ(fallback_encoder(), (EncoderChoice{"libx264", "h264", 1.0}));
}

// libx264 cannot be marked broken and returns false. The first mark of another encoder returns
// true and a repeat returns false, so broken_encoders lists each name once.
TEST(Encoders, MarkBroken) {
    EXPECT_FALSE(mark_encoder_broken("libx264"));
    EXPECT_TRUE(mark_encoder_broken("hevc_amf"));
    EXPECT_FALSE(mark_encoder_broken("hevc_amf"));
    auto broken = broken_encoders();
    EXPECT_EQ(std::count(broken.begin(), broken.end(), "hevc_amf"), 1);
    EXPECT_EQ(std::count(broken.begin(), broken.end(), "libx264"), 0);
}

// Both encoders get a 60-frame GOP and 30 fps; only libx264 adds a preset, veryfast here, unlike
// the ultrafast used by the game command.
TEST(Encoders, VideoEncoderArgsAndPrefix) {
    EXPECT_EQ(video_encoder_args("h264_nvenc", 6000),
              (std::vector<std::string>{"-c:v", "h264_nvenc", "-b:v", "6000k", "-g", "60", "-r", "30"}));
    EXPECT_EQ(video_encoder_args("libx264", 6000), (std::vector<std::string>{"-c:v", "libx264", "-b:v", "6000k", "-g",
                                                                             "60", "-r", "30", "-preset", "veryfast"}));
    Command cmd = ffmpeg_command("quiet");
    EXPECT_EQ(cmd.program, ffmpeg_exe_path());
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-hide_banner", "-loglevel", "quiet", "-y"}));
}

// The key is path, file size and modification seconds, then " | " followed by the adapters joined
// with " | ", each as name, hex vendor:device and hex LUID without leading zeros. For example, 5
// bytes written with mtime 1700000000 give "5 1700000000". A missing file gives "0 0", and no
// adapters leaves the key ending in " | ".
TEST(Encoders, CacheKey) {
    test::TempDir dir;
    auto exe = dir.path() / "ffmpeg";
    test::write_file(exe, {1, 2, 3, 4, 5});
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
    std::vector<AdapterInfo> adapters{{"nvidia", 0x10de, 0x2684, 0x0022000b00000000ull}, {"i915", 0x8086, 0xa7a0, 0}};
    EXPECT_EQ(encoder_cache_key(exe.string(), adapters),
              exe.string() + " 5 1700000000 | nvidia 10de:2684 22000b00000000 | i915 8086:a7a0 0");
    EXPECT_EQ(encoder_cache_key((dir.path() / "gone").string(), {}), (dir.path() / "gone").string() + " 0 0 | ");
}

// A cache is used only when it is an object whose key matches and whose results hold a boolean for
// every row; extra fields are ignored. A missing file, a changed key, a missing row, a text value
// or a non-object forces a fresh probe. The fake probe accepts only h264_nvenc, while the cached
// results accept only libx264, so the flags show which path was taken.
TEST(Encoders, CacheTable) {
    test::TempDir dir;
    auto cache = dir.path() / "encoders.json";
    const std::string key = "/usr/bin/ffmpeg 10 20 | ";
    Json all_results = Json::object();
    for (const auto& row : encoder_table()) all_results[row.name] = row.name == "libx264";
    Json missing_one = all_results;
    missing_one.erase("h264_qsv");
    Json text_value = all_results;
    text_value["av1_amf"] = "false";

    struct Case {
        const char* name;
        std::optional<Json> file;  // none: no file at all
        bool expect_probe;
    } cases[] = {
        {"valid", Json{{"key", key}, {"results", all_results}, {"extra", 1}}, false},
        {"missing file", std::nullopt, true},
        {"changed key", Json{{"key", key + "x"}, {"results", all_results}}, true},
        {"missing result", Json{{"key", key}, {"results", missing_one}}, true},
        {"text result", Json{{"key", key}, {"results", text_value}}, true},
        {"not an object", Json::array(), true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(cache);
        if (c.file) {
            ASSERT_TRUE(write_file_atomically(cache, to_json_text(*c.file)).ok());
        }
        std::vector<std::string> probed_names;
        bool probed = false;
        auto flags = probe_or_cached(cache, key, [&](const std::string& name) {
            probed_names.push_back(name);
            return name == "h264_nvenc";
        }, &probed);
        EXPECT_EQ(probed, c.expect_probe) << c.name;
        // encoder_table has ten rows, and the flags always cover all of them whichever path was
        // taken.
        ASSERT_EQ(flags.size(), 10u) << c.name;
        if (!c.expect_probe) {
            EXPECT_TRUE(probed_names.empty()) << c.name;
            EXPECT_EQ(flags, usable_only({"libx264"})) << c.name;
            // A valid cache is left as it was on disk.
            EXPECT_EQ(read_text_file(cache), *c.file) << c.name << ": a valid cache is not rewritten";
        } else {
            // A fresh probe calls the callback once per table row in table order, starting with
            // av1_nvenc.
            EXPECT_EQ(probed_names.size(), 10u) << c.name;
            EXPECT_EQ(probed_names.front(), "av1_nvenc") << c.name;
            EXPECT_EQ(flags, usable_only({"h264_nvenc"})) << c.name;
            Json written = read_text_file(cache);
            EXPECT_EQ(written["key"], key) << c.name;
            EXPECT_EQ(written["results"]["h264_nvenc"], true) << c.name;
            EXPECT_EQ(written["results"]["libx264"], false) << c.name;
            EXPECT_EQ(written["results"].size(), 10u) << c.name;
        }
    }
    // Without a data folder nothing is read or written.
    std::filesystem::remove(cache);
    bool probed = false;
    (void)probe_or_cached(std::nullopt, key, [](const std::string&) { return false; }, &probed);
    EXPECT_TRUE(probed);
    EXPECT_FALSE(std::filesystem::exists(cache));
}

// Runs the real probe with the log pointed into the temp folder. It then checks that the encoder
// picked for h264 was found usable, that the cache holds the current key with libx264 usable, and
// that the log lists the usable encoders and names a failing one.
TEST(Encoders, ProbeWithSystemFfmpeg) {
    QVN_NEED_TOOL(require_ffmpeg().ok(), "ffmpeg");
    test::TempDir dir;
    ASSERT_TRUE(log_testing::point_log_at(dir.path()));
    auto cache = dir.path() / "encoders.json";
    std::string key = encoder_cache_key(ffmpeg_exe_path(), list_graphics_adapters());
    run_encoder_probe(dir.path());
    log_testing::stop_log();
    ASSERT_NE(usable_encoders(), nullptr);
    std::string picked = pick_encoder({"h264"}).name;
    EXPECT_TRUE(std::any_of(usable_encoders()->begin(), usable_encoders()->end(),
                            [&](const auto& pair) { return pair.first == picked && pair.second; }))
        << picked;
    Json written = read_text_file(cache);
    EXPECT_EQ(written["key"], key);
    EXPECT_EQ(written["results"]["libx264"], true);
    std::string log = *read_file_bytes(dir.path() / "log.txt");
    EXPECT_NE(log.find("qo_mirrowen::ffmpeg: usable encoders: libx264"), std::string::npos) << log;
    EXPECT_NE(log.find("encoder av1_amf is not usable: "), std::string::npos) << log;
}

}  // namespace
}  // namespace qvn
