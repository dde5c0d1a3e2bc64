// The export's text builders against fixed tables: names, side files and the ffmpeg arguments.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "media/export.hpp"
#include "media/export_plan.hpp"
#include "platform/signals.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

// One capture of two pieces covering the single range [start, end).
ExportCapture capture(double start, double end, bool sound, std::string codec = "h264", uint32_t w = 1920,
                      uint32_t h = 1080) {
    ExportCapture c;
    c.pieces = {{"init.mp4", 10}, {"000001.m4s", 20}};
    c.times = {{start, end}};
    c.codec = std::move(codec);
    c.start_s = start;
    c.end_s = end;
    c.has_picture = true;
    c.has_sound = sound;
    c.width = w;
    c.height = h;
    return c;
}

EncoderPicker fixed(std::string name, double factor) {
    // Ignores the encoder list it is given and always returns this name with codec h264 and the
    // given factor.
    return [=](const std::vector<std::string>&) { return EncoderChoice{name, "h264", factor}; };
}

TEST(ExportCommands, PictureJobOfTwoCapturesMatchesTheWorkedExample) {
    ExportMember m;
    m.picture_captures = {capture(12.5, 600, true), capture(0, 12, true)};
    m.width = 1920;
    m.height = 1080;
    m.kbps = 8000;
    // Inputs are ordered by start: the capture from 0 s is input 0 though it is listed second.
    // Each picture is overlaid on a 600 s black ground. Each voice is delayed by its start in
    // milliseconds, 12.5 s giving 12500, then mixed and padded to 600 s.
    ExportJob job = export_filter_graph(m, true, "/out/A.mp4", "/st/part-0.mp4", 600, Quality::standard,
                                        fixed("h264_nvenc", 1.0));
    const std::string graph =
        "color=c=black:s=1920x1080:r=30:d=600.000[bg0];[0:v]setpts=PTS-STARTPTS+0.000/TB,scale=1920:1080:force_"
        "original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1[v0];[bg0][v0]overlay=eof_action="
        "pass[bg1];[0:a:0]asetpts=PTS-STARTPTS,adelay=delays=0:all=1[s0];[1:v]setpts=PTS-STARTPTS+12.500/TB,scale="
        "1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1[v1];[bg1][v1]"
        "overlay=eof_action=pass[bg2];[1:a:0]asetpts=PTS-STARTPTS,adelay=delays=12500:all=1[s1];[bg2]format=yuv420p"
        "[vout];[s0][s1]amix=inputs=2:normalize=0:duration=longest,apad=whole_dur=600.000[mix]";
    std::vector<std::string> want{"-filter_complex", graph, "-map", "[vout]", "-map", "[mix]", "-c:v", "h264_nvenc",
                                  "-b:v", "8000k", "-g", "60", "-r", "30", "-c:a", "aac", "-b:a", "128k", "-t", "600.000"};
    EXPECT_EQ(job.output_args, want);
    EXPECT_FALSE(job.concat_starts);
    ASSERT_EQ(job.inputs.size(), 2u);

    auto args = export_command_args(job, {"pipe:3", "pipe:4"}, "");
    // 7 global arguments, then six per pipe input: 7 + 2 × 6 = 19.
    std::vector<std::string> head(args.begin(), args.begin() + 19);
    EXPECT_EQ(head, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-nostats", "-progress",
                                              "pipe:1", "-f", "mp4", "-protocol_whitelist", "pipe", "-i", "pipe:3",
                                              "-f", "mp4", "-protocol_whitelist", "pipe", "-i", "pipe:4"}));
    EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
              (std::vector<std::string>{"-movflags", "+faststart", "-f", "mp4", "/st/part-0.mp4"}));
}

TEST(ExportCommands, OriginalCopiesAlikeCapturesAndPlacesOverlapsAfterEachOther) {
    ExportMember m;
    m.picture_captures = {capture(0, 10, true), capture(8, 20, true)};
    ExportJob job = export_filter_graph(m, true, "/o/a.mp4", "/s/part-0.mp4", 22, Quality::original, fixed("x", 1));
    ASSERT_TRUE(job.concat_starts);
    // The second capture starts at 8 s, inside the first, which ends at 10 s, so it is placed at
    // 10 s. In the list the first file lasts 10 s, the next start minus its own; the last file
    // gets no duration.
    EXPECT_EQ(*job.concat_starts, (std::vector<double>{0, 10}));
    EXPECT_EQ(job.output_args, (std::vector<std::string>{"-map", "0", "-c", "copy", "-t", "22.000"}));
    EXPECT_EQ(concat_list_text({"pipe:3", "pipe:4"}, *job.concat_starts),
              "ffconcat version 1.0\nfile pipe:3\nduration 10.000000\nfile pipe:4\n");
    // One capture of another codec makes it a re-encode at the original size.
    m.picture_captures[1].codec = "hevc";
    job = export_filter_graph(m, true, "/o/a.mp4", "/s/part-0.mp4", 22, Quality::original, fixed("libx264", 1));
    EXPECT_FALSE(job.concat_starts);
}

TEST(ExportCommands, VoiceMixAndTrimsAndTheEmptyPictureJob) {
    // A negative offset is cut from the sound with atrim, and the delay becomes 0.
    EXPECT_EQ(sound_chain(2, -1.25), "[2:a:0]asetpts=PTS-STARTPTS,atrim=start=1.250,asetpts=PTS-STARTPTS,adelay=delays=0:all=1[s2];");
    EXPECT_EQ(mix_filter({"[s0]", "[s1]"}, 90), "[s0][s1]amix=inputs=2:normalize=0:duration=longest,apad=whole_dur=90.000");
    ExportMember m;
    m.voice_captures = {capture(3, 9, false)};
    m.voice_captures[0].has_picture = false;
    // A voice starting at 3 s gets a 3000 ms delay; the job has no picture chain and no video map.
    ExportJob voice = export_filter_graph(m, false, "/o/v.m4a", "/s/part-1.m4a", 10, Quality::standard, fixed("x", 1));
    EXPECT_EQ(voice.output_args,
              (std::vector<std::string>{"-filter_complex",
                                        "[0:a:0]asetpts=PTS-STARTPTS,adelay=delays=3000:all=1[s0];[s0]amix=inputs=1:"
                                        "normalize=0:duration=longest,apad=whole_dur=10.000[mix]",
                                        "-map", "[mix]", "-c:a", "aac", "-b:a", "128k", "-t", "10.000"}));
    ExportMember empty;
    ExportJob black = export_filter_graph(empty, true, "/o/a.mp4", "/s/p.mp4", 5, Quality::light, fixed("libx264", 1));
    // With no captures, the graph is only the black ground and the format step.
    EXPECT_EQ(black.output_args[1], "color=c=black:s=1280x720:r=30:d=5.000[bg0];[bg0]format=yuv420p[vout]");
    // light: half the capped bitrate, at most 1280 x 720
    ExportMember big;
    big.width = 1920;
    big.height = 1200;
    ExportJob light = export_filter_graph(big, true, "/o/a.mp4", "/s/p.mp4", 5, Quality::light, fixed("libx264", 1));
    // 1920 × 1200 scaled to 720 high keeps the 16:10 shape: 1920 × 720 / 1200 = 1152.
    EXPECT_NE(light.output_args[1].find("s=1152x720"), std::string::npos);
}

TEST(ExportNames, WindowsSafeNamesAndMemberFiles) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Spaces are trimmed, and reserved device names, even with an extension or a superscript
    // digit, get a leading '_'. COM10 is not reserved. A name of only dots falls back to "View",
    // and path separators become '_'.
    for (const Case& c : {Case{"  con.txt ", "_con.txt"}, Case{"...", "View"}, Case{"a/b:c", "a_b_c"},
                          Case{"a/../b", "a_.._b"}, Case{"LPT\u00B9", "_LPT\u00B9"}, Case{"COM10", "COM10"}})
        EXPECT_EQ(windows_safe_name(c.in, 60, "View"), c.out) << c.in;

    const auto member = [](std::string name, bool picture, bool voice) {
        ExportMember m;
        m.name = std::move(name);
        if (picture) m.picture_captures.push_back(capture(0, 1, true));
        if (voice) m.voice_captures.push_back(capture(0, 1, false));
        return m;
    };
    // Names that differ only in case count as duplicates and get " 2", " 3" in list order.
    auto names = export_file_names({member("Alex", true, false), member("alex", true, false), member("ALEX", true, false)});
    EXPECT_EQ(names[0].main, "Alex.mp4");
    EXPECT_EQ(names[1].main, "alex 2.mp4");
    EXPECT_EQ(names[2].main, "ALEX 3.mp4");
    names = export_file_names({member("Notes", true, true)});
    EXPECT_EQ(names[0].main, "Notes view.mp4");
    EXPECT_EQ(names[0].voice, "Notes view voice.m4a");
    // "A" gets " 2" because its voice file, "A voice.m4a", would equal the first member's main
    // file.
    names = export_file_names({member("A voice", false, true), member("A", true, true)});
    EXPECT_EQ(names[0].main, "A voice.m4a");
    EXPECT_EQ(names[1].main, "A 2.mp4");
    EXPECT_EQ(names[1].voice, "A 2 voice.m4a");
}

TEST(ExportSideFiles, CsvVttAndWhatBelongs) {
    // A leading '=' gets an apostrophe. A comma or quote makes the field quoted, with inner quotes
    // doubled.
    EXPECT_EQ(csv_field("=SUM(A1)"), "'=SUM(A1)");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("plain"), "plain");

    const int64_t s = 1'000'000'000;
    std::vector<Json> events{
        Json{{"kind", "note"}, {"text", " work "}, {"tags", {"work", "aim"}}, {"local_us", s + 65'000'000}},
        Json{{"kind", "note"}, {"text", "   "}, {"local_us", s + 1}},
        Json{{"kind", "mark"}, {"text", ""}, {"set", "R"}, {"local_us", s - 500'000}},
        Json{{"kind", "mark"}, {"text", "early"}, {"local_us", s - 500'000}},
        Json{{"kind", "note"}, {"text", "ai"}, {"plugin", "x"}, {"local_us", s + 2}},
        Json{{"kind", "note"}, {"text", "other"}, {"set", "Q"}, {"local_us", s + 3}},
        Json{{"kind", "note"}, {"text", "at"}, {"local_us", s + 12'340'000}},
        Json{{"kind", "board"}, {"text", "card"}, {"local_us", s + 4}},
        Json{{"text", "Fight"}, {"local_us", s + 3'661'500'000}, {"end_us", s + 3'700'000'000}},
        Json{{"text", "Zero"}, {"local_us", s + 10'000'000}, {"end_us", s + 10'020'000}},
    };
    NotesAndChapters got = export_notes_and_chapters(events, "R", s, std::nullopt);
    // Blank, plugin, other-set and board entries are absent. " work " is trimmed and its tags are
    // joined with a space. Of the two marks half a second before s, only the empty one, of set R,
    // appears, at 0. Seconds print as 12.3 and 65.
    EXPECT_EQ(notes_csv(got.notes), "seconds,kind,text,tags\n0,mark,,\n12.3,note,at,\n65,note,work,work aim\n");
    // 3661.5 s prints as 01:01:01.500. The 20 ms "Zero" chapter does not appear.
    EXPECT_EQ(chapters_vtt(got.chapters), "WEBVTT\n\n1\n01:01:01.500 --> 01:01:40.000\nFight\n\n");
}

TEST(ExportProgress, PercentOfTheJobsDoneAndTheRunningOne) {
    // 30 s of a 30 s job with 1 of 4 done gives (1 + 1) / 4 = 50 %. 30 s of 120 s gives (1 + 0.25)
    // / 4 = 31.25 %.
    EXPECT_NEAR(export_percent(30'000'000, 30, 1, 4), 50.0, 1e-9);
    EXPECT_NEAR(std::round(export_percent(30'000'000, 120, 1, 4) * 10) / 10, 31.3, 1e-9);
    EXPECT_NEAR(export_percent(200'000, 0.4, 0, 1), 20.0, 1e-9);  // divided by 1 s, not by 0.4 s
}

// The feed against real pipes: every byte of the pieces in order, a quiet end when the reader has
// gone, and the read error when a piece is missing.
namespace fs = std::filesystem;

class ExportFeed : public ::testing::Test {
protected:
    void SetUp() override { ignore_broken_pipes(); }
    static std::pair<UniqueFd, UniqueFd> pipe_pair() {
        int p[2];
        // O_CLOEXEC keeps both ends out of any process started by exec.
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        return {UniqueFd(p[0]), UniqueFd(p[1])};
    }
    test::TempDir dir_{"qvn-export-feed"};
};

TEST_F(ExportFeed, SendsThePiecesAsOneStreamAcrossChunks) {
    std::vector<TrackFile> pieces;
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string bytes(700 * 1024 + i, char('a' + i));  // the middle chunk spans two files
        const fs::path file = dir_.path / fmt::format("{:06}.m4s", i);
        std::ofstream(file, std::ios::binary) << bytes;
        pieces.push_back({file, bytes.size()});
        expected += bytes;
    }
    auto [in, out] = pipe_pair();
    std::string got;
    // The reader drains the pipe until end of file, which comes only once feed_pipe releases the
    // write end. Reading on a separate thread keeps a full pipe from blocking the feed.
    std::thread reader([&, fd = in.get()] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    Status fed = feed_pipe(std::move(out), pieces);
    reader.join();
    EXPECT_TRUE(fed) << (fed ? "" : fed.error());
    EXPECT_EQ(got.size(), expected.size());
    // Compared with EXPECT_TRUE so a mismatch does not print megabytes of data.
    EXPECT_TRUE(got == expected);
}

TEST_F(ExportFeed, EndsQuietlyWhenTheReaderHasGoneAndFailsOnAMissingPiece) {
    const fs::path file = dir_.path / "000001.m4s";
    std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'x');
    {
        auto [in, out] = pipe_pair();
        in = UniqueFd();  // ffmpeg exited
        // 3 MiB is far more than the closed reader could take; the feed still reports success.
        Status fed = feed_pipe(std::move(out), {{file, 3u << 20}});
        EXPECT_TRUE(fed) << (fed ? "" : fed.error());
    }
    auto [in, out] = pipe_pair();
    std::thread reader([fd = in.get()] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    Status fed = feed_pipe(std::move(out), {{file, 3u << 20}, {dir_.path / "000002.m4s", 100}});
    reader.join();
    ASSERT_FALSE(fed);
    // rfind at position 0 checks that the error starts with this text.
    EXPECT_EQ(fed.error().rfind("a recorded file could not be read: ", 0), 0u) << fed.error();
}


// The exit's cancel: it sets the flag the runner reads and waits until the export has cleared its
// state, and gives up at its limit.
TEST(ExportState, CancelAndWaitSeesTheExportEnd) {
    App app(SigningKey::generate());
    // With no export running, it returns true at once, even with a zero limit.
    EXPECT_TRUE(cancel_export_and_wait(app, std::chrono::milliseconds(0)));  // nothing runs
    app.running_export.set(RunningExport{std::nullopt, "0a1b2c3d", "2026-10-19 21-30-00", false});
    // Nothing clears the state within 50 ms, so the wait gives up with false; the cancel flag
    // stays set.
    EXPECT_FALSE(cancel_export_and_wait(app, std::chrono::milliseconds(50)));
    EXPECT_TRUE(export_cancelled(app));
    // The runner waits for the flag, holds 100 ms and then clears the state. The wait sees the
    // clear and returns true, and clearing also resets the flag and the running room.
    std::thread runner([&] {
        while (!export_cancelled(app)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clear_export_state(app);
    });
    EXPECT_TRUE(cancel_export_and_wait(app, std::chrono::seconds(30)));
    runner.join();
    EXPECT_FALSE(export_cancelled(app));
    EXPECT_FALSE(running_export_room(app));
}

}  // namespace
}  // namespace qvn
