// Folder export as the recording PC's user runs it through the local API: a finished recording
// seeded while the PC was stopped is exported at each quality into a new folder; ffprobe reads the
// files; the operation's refusals leave no running export behind and nothing on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "e2e/recorded_room.hpp"
#include "support/media_tools.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

class FolderExport : public RecordedRoomTest {
protected:
    FolderExport() : RecordedRoomTest("qvn-e2e-export") {}
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        RecordedRoomTest::SetUp();
    }
    static std::string probe(const fs::path& file, const std::string& what) {
        return test::run_shell("ffprobe -v error " + what + " -of csv=p=0 " + test::quoted(file) + " 2>&1");
    }
    static double duration(const fs::path& file) {
        return std::atof(probe(file, "-show_entries format=duration").c_str());
    }
    // A still picture at `at_s` as grey bytes, to compare two renders.
    static std::string frame_at(const fs::path& file, double at_s) {
        return test::run_shell(fmt::format("ffmpeg -v error -ss {:.3f} -i {} -frames:v 1 -f rawvideo -pix_fmt gray - | md5sum",
                                           at_s, test::quoted(file)));
    }
    // The brightest luma of the picture at `at_s` (16 is black).
    static int brightest_at(const fs::path& file, double at_s) {
        std::string out = test::run_shell(fmt::format(
            "ffmpeg -v error -ss {:.3f} -i {} -frames:v 1 -vf signalstats,metadata=print:key=lavfi.signalstats.YMAX:file=- "
            "-f null - 2>&1",
            at_s, test::quoted(file)));
        const size_t at = out.find("YMAX=");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
    }
    // The "export" events the PC's window was sent, in order.
    static std::vector<Json> export_events(const QvnProcess& pc) {
        std::vector<Json> out;
        std::ifstream in(pc.test_dir() / "window-events.jsonl");
        std::string line;
        while (std::getline(in, line))
            if (auto event = parse_json(line); event && string_field(*event, "event") == std::string("export"))
                out.push_back(field(*event, "payload"));
        return out;
    }
    // The events from `from` on rise to one done event of `folder` with no error.
    static void expect_rises_to_done(const std::vector<Json>& events, size_t from, const fs::path& folder) {
        ASSERT_GT(events.size(), from);
        double last = -1;
        for (size_t i = from; i < events.size(); ++i) {
            auto percent = number_field(events[i], "percent");
            ASSERT_TRUE(percent) << events[i].dump();
            EXPECT_GE(*percent, last) << events[i].dump();
            last = *percent;
            EXPECT_EQ(field(events[i], "done"), Json(i + 1 == events.size())) << events[i].dump();
        }
        EXPECT_EQ(events.back(), (Json{{"percent", 100.0}, {"done", true}, {"error", nullptr}, {"folder", folder.string()}}));
    }
    std::string refusal(const Json& args) const {
        OpAnswer answer = a_->op("export_folder", args, 60s);
        EXPECT_EQ(answer.status, 400) << answer.raw;
        return string_field(answer.body, "error").value_or("");
    }
    // A note 2 s into the recording and a match from 1 s to 5 s, written with it.
    void note_and_match(const MadeRecording& m, const Append& append) {
        const int64_t t0 = std::stoll(m.capture) * 1000;
        append(room_, make_event_record(t0 + 2'000'000, "note", "push B", Json{{"set", m.set}, {"t_us", t0 + 2'000'000}},
                                        Json::object(), Json::array()));
        append(room_, make_event_record(t0 + 3'000'000, "match", "Match 1",
                                        Json{{"set", m.set}, {"from_us", t0 + 1'000'000}, {"to_us", t0 + 5'000'000}},
                                        Json::object(), Json::array()));
    }
};

// A and B recorded together, B's capture 12.5 s after A's, each with a game sound in its picture
// track and a separate microphone track; A takes B's pieces through the room as a user would, then
// exports every member at each quality.
TEST_F(FolderExport, EachQualityMakesPlayableFilesOfEveryMemberAndRefusalsLeaveNothing) {
    game_sound_ = true;
    constexpr double a_s = 14, late_s = 12.5, b_s = 4, span_s = late_s + b_s;
    MadeRecording made = record_while_stopped(*a_, "a", int(a_s), [&](MadeRecording& m, const Append& append) { note_and_match(m, append); });
    ASSERT_FALSE(HasFatalFailure());
    join_while_stopped(*b_, "b", made, a_->id(), int64_t(late_s * 1e6), int(b_s));
    ASSERT_FALSE(HasFatalFailure());
    // B's part as A's own window shows it: {ended, pieces here, pieces in all}.
    auto b_part = [&] {
        Json state = a_->state();
        const Json* view = set_in(state, made.set);
        if (view && field(*view, "players").is_array())
            for (const Json& player : field(*view, "players"))
                if (string_field(player, "owner") == b_->id())
                    return std::tuple{!field(player, "end_us").is_null(), field(player, "have"), field(player, "total")};
        return std::tuple{false, Json(), Json()};
    };
    ASSERT_TRUE(eventually([&] { return std::get<0>(b_part()); }, 60s)) << a_->state().dump();
    OpAnswer chosen = a_->op("download_set", Json{{"room", room_}, {"set", made.set}}, 30s);
    ASSERT_EQ(chosen.status, 200) << chosen.raw;
    ASSERT_TRUE(eventually(
        [&] {
            auto [ended, have, total] = b_part();
            return total.is_number_unsigned() && total.get<uint64_t>() > 0 && have == total &&
                   progress_of(*a_, made.set).complete();
        },
        120s))
        << a_->state().dump() << "\n" << a_->log_text();
    EXPECT_TRUE(a_->op("export_check").body.is_null());
    const fs::path out = dir_.path / "exports";
    const Json base{{"room", room_}, {"set", made.set}};

    for (const char* quality : {"original", "standard", "light"}) {
        SCOPED_TRACE(quality);
        const bool original = std::string(quality) == "original";
        Json args = base;
        args["quality"] = quality;
        args["folder"] = (out / quality).string();
        const size_t seen = export_events(*a_).size();
        OpAnswer answer = a_->op("export_folder", args, 300s);
        ASSERT_EQ(answer.status, 200) << answer.raw << a_->log_text();
        expect_rises_to_done(export_events(*a_), seen, out / quality);
        EXPECT_EQ(answer.body, (Json{{"folder", (out / quality).string()}, {"files", 2}, {"skipped", Json::array()}}));
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out / quality)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"a.mp4", "a voice.m4a", "b.mp4", "b voice.m4a", "notes.csv",
                                                "chapters.vtt"}));
        // A stream copy keeps each capture at its place in the recording and ends with it; the
        // re-encoded files run the recording's whole span.
        struct Member {
            const char* name;
            double from_s, to_s;
        };
        for (const auto& [member, from_s, to_s] : {Member{"a", 0, a_s}, Member{"b", late_s, span_s}}) {
            SCOPED_TRACE(member);
            const double length = original ? to_s : span_s;
            const fs::path main = out / quality / (std::string(member) + ".mp4");
            const fs::path voice = out / quality / (std::string(member) + " voice.m4a");
            // Stream copy keeps the recorded picture as it was (h264 at 30 fps too); the others
            // are re-encoded at the member's size.
            EXPECT_EQ(probe(main, "-select_streams v -show_entries stream=codec_name,width,height,r_frame_rate"),
                      original ? "h264,320,240,30/1\n" : "h264,1280,720,30/1\n");
            EXPECT_EQ(probe(main, "-select_streams a -show_entries stream=codec_name"), "aac\n");
            EXPECT_EQ(probe(voice, "-show_entries stream=codec_name"), "aac\n");
            EXPECT_NEAR(duration(main), length, 0.1);
            EXPECT_NEAR(duration(voice), length, 0.1);
            EXPECT_NEAR(std::atof(probe(main, "-show_entries format=start_time").c_str()), original ? from_s : 0, 0.1);
            if (!original && from_s > 0) {
                // Black until the capture begins.
                EXPECT_LE(brightest_at(main, from_s - 2), 20);
                EXPECT_GT(brightest_at(main, from_s + 1), 100);
            }
        }
        EXPECT_NE(read_file_text(out / quality / "notes.csv").find("push B"), std::string::npos);
        EXPECT_NE(read_file_text(out / quality / "chapters.vtt").find("Match 1"), std::string::npos);
    }
    // The staging folder is left empty.
    const fs::path staging = a_->data_dir() / "export";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

    // Refusals, each leaving no running export.
    struct Case {
        Json args;
        std::string text;
    };
    const fs::path file = dir_.path / "a-file";
    std::ofstream(file) << "x";
    const fs::path full = out / "standard";
    std::vector<Case> cases{
        {Json{{"quality", "high"}}, "quality is missing or not valid."},
        {Json{{"kind", "video"}}, "kind is missing or not valid."},
        {Json{{"member", "nobody"}, {"folder", (out / "m").string()}}, "That member is not in this recording."},
        {Json{{"folder", full.string()}}, "Choose a new or empty folder."},
        {Json{{"folder", file.string()}}, "Choose a new or empty folder."},
        {Json{{"folder", "relative/x"}}, "Choose a folder."},
        {Json{{"room", "../x"}}, "That recording is not on this PC."},
        {Json{{"kind", "debrief_video"}, {"folder", (out / "d").string()}}, "This recording is not a debrief."},
    };
    for (Case& c : cases) {
        Json args = base;
        for (auto& [k, v] : c.args.items()) args[k] = v;
        EXPECT_EQ(refusal(args), c.text) << c.args.dump();
        EXPECT_TRUE(a_->op("export_check").body.is_null());
    }
    EXPECT_FALSE(fs::exists(out / "m"));
    EXPECT_FALSE(fs::exists(out / "d"));
    EXPECT_EQ(std::ifstream(file).get(), 'x');

    // A piece that went after the folder was listed: the export fails on it and takes away the
    // folder it made.
    const fs::path video = made.folder(*a_, room_, "v");
    std::vector<fs::path> pieces;
    for (const auto& entry : fs::directory_iterator(video))
        if (entry.path().extension() == ".m4s") pieces.push_back(entry.path());
    std::sort(pieces.begin(), pieces.end());
    ASSERT_GE(pieces.size(), 2u);
    fs::remove(pieces[0]);
    const fs::path broken = out / "broken";
    std::string failed = refusal(Json{{"room", room_}, {"set", made.set}, {"folder", broken.string()}});
    EXPECT_EQ(failed.rfind("Export failed: a recorded file could not be read: ", 0), 0u) << failed;
    EXPECT_FALSE(fs::exists(broken));
    EXPECT_TRUE(a_->op("export_check").body.is_null());

    // A name stays inside the base.
    Json named = base;
    named["base"] = out.string();
    named["name"] = "a/../b";
    OpAnswer target = a_->op("export_target", named);
    ASSERT_EQ(target.status, 200) << target.raw;
    EXPECT_EQ(target.body, (out / "a_.._b").string());
    // An existing folder moves the default name on to " (2)".
    named.erase("name");
    std::string first = a_->op("export_target", named).body.get<std::string>();
    fs::create_directories(first);
    EXPECT_EQ(a_->op("export_target", named).body, first + " (2)");
}

// A debrief of A's recording, watched in a party that played it from the start: one video of the
// debrief's length with its voice, the recording's match as a chapter and its note burnt in.
TEST_F(FolderExport, ADebriefBecomesOneVideoOnItsOwnClock) {
    MadeRecording watched = record_while_stopped(*a_, "a", 6, [&](MadeRecording& m, const Append& append) { note_and_match(m, append); });
    ASSERT_FALSE(HasFatalFailure());
    MadeRecording debrief = record_while_stopped(
        *a_, "a", 6,
        [&](MadeRecording& m, const Append& append) {
            const int64_t t0 = std::stoll(m.capture) * 1000;
            const Json shared{{"set", watched.set}, {"pos_s", 0.0}, {"playing", true}, {"rate", 1.0}, {"at_us", t0},
                              {"mode", "grid"}};
            append(room_, make_party_record(m.set, shared, t0));
        },
        watched.set);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return lists_set(*a_, debrief.set); }, 30s));
    const fs::path out = dir_.path / "debriefs";
    for (bool notes : {true, false}) {
        const fs::path folder = out / (notes ? "notes" : "plain");
        Json args{{"room", room_}, {"set", debrief.set}, {"kind", "debrief_video"}, {"notes", notes},
                  {"folder", folder.string()}};
        const size_t seen = export_events(*a_).size();
        OpAnswer answer = a_->op("export_folder", args, 300s);
        ASSERT_EQ(answer.status, 200) << answer.raw << a_->log_text();
        EXPECT_EQ(answer.body, (Json{{"folder", folder.string()}, {"files", 1}, {"skipped", Json::array()}}));
        expect_rises_to_done(export_events(*a_), seen, folder);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        ASSERT_EQ(files, std::vector<fs::path>{folder / "debrief.mp4"});
        EXPECT_NEAR(duration(folder / "debrief.mp4"), 6.0, 0.1);
        // The chapters come as a data track of their own after the picture and the sound.
        const std::string streams = probe(folder / "debrief.mp4", "-show_entries stream=codec_type,codec_name");
        EXPECT_EQ(streams.rfind("h264,video\naac,audio\n", 0), 0u) << streams;
        EXPECT_NE(probe(folder / "debrief.mp4", "-show_chapters").find("Match 1"), std::string::npos);
    }
    const fs::path with = out / "notes" / "debrief.mp4", without = out / "plain" / "debrief.mp4";
    // Before the note the two renders are alike; while it stands they are not.
    EXPECT_EQ(frame_at(with, 0.5), frame_at(without, 0.5));
    EXPECT_NE(frame_at(with, 3.0), frame_at(without, 3.0));
    const fs::path staging = a_->data_dir() / "export";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

// One export at a time, and an export cut short by the session's end leaves nothing it made.
TEST_F(FolderExport, OneAtATimeAndSigtermMidExportLeavesNothing) {
    MadeRecording made = record_while_stopped(*a_, "a", 20);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return lists_set(*a_, made.set); }, 30s));
    const fs::path out = dir_.path / "exports", first = out / "first", second = out / "second";
    const Json base{{"room", room_}, {"set", made.set}};
    Json args = base;
    args["folder"] = first.string();
    OpAnswer running;
    std::atomic<bool> answered{false};
    std::thread exporting([&] {
        running = a_->op("export_folder", args, 120s);
        answered = true;
    });
    bool seen = false;
    (void)eventually(
        [&] {
            seen = string_field(a_->op("export_check").body, "error") == "An export is already running.";
            return seen || answered;
        },
        60s, 5ms);
    if (seen) {
        Json again = base;
        again["folder"] = second.string();
        EXPECT_EQ(refusal(again), "An export is already running.");
        EXPECT_EQ(string_field(a_->op("delete_set", base).body, "error"),
                  "This recording is being exported. Try again when it finishes.");
        a_->stop(60s);
    }
    exporting.join();
    ASSERT_TRUE(seen) << "the export was never seen running: " << running.raw;
    EXPECT_NE(running.status, 200) << running.raw;
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    const fs::path staging = a_->data_dir() / "export";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

// A folder the exporting user cannot list may hold anything: it is refused like a full one. Tests
// run as root, who lists every folder, so A runs as "nobody" here, with its folders handed over.
TEST_F(FolderExport, AFolderItCannotListIsRefused) {
    const bool root = ::geteuid() == 0;
    if (root) {
        QVN_NEED_TOOL(fs::exists("/usr/bin/setpriv"), "setpriv");
    }
    MadeRecording made = record_while_stopped(*a_, "a", 2);
    ASSERT_FALSE(HasFatalFailure());
    if (root) {
        a_->stop();
        ASSERT_EQ(test::run_shell("chown -R 65534:65534 " + test::quoted(dir_.path / "a") + " && chmod 711 " +
                                  test::quoted(dir_.path) + " && echo ok"),
                  "ok\n");
        QvnProcess::Options options;
        options.binary = "/usr/bin/setpriv";
        options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", QVN_BINARY, "--api"};
        ASSERT_TRUE(a_->start(dir_.path / "a", options)) << a_->failure() << a_->log_text();
    }
    ASSERT_TRUE(eventually([&] { return lists_set(*a_, made.set); }, 30s));
    const fs::path locked = dir_.path / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(refusal(Json{{"room", room_}, {"set", made.set}, {"folder", locked.string()}}),
              "Choose a new or empty folder.");
    EXPECT_TRUE(a_->op("export_check").body.is_null());
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(locked));
}

// B holds A's recording in its logs but none of A's files (A is away): nothing to export.
TEST_F(FolderExport, AMemberWhoseFilesAreNotHereIsRefused) {
    MadeRecording made = record_while_stopped(*a_, "a", 6);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return lists_set(*b_, made.set); }, 60s));
    const std::string a_id = a_->id();
    a_->stop();
    b_->stop();
    std::error_code ec;
    if (auto copy = capture_dir(b_->data_dir(), room_, made.set, a_id, made.capture, "v"))
        fs::remove_all(copy->parent_path(), ec);
    ASSERT_TRUE(restart_pc(*b_, "b"));
    ASSERT_TRUE(eventually([&] { return lists_set(*b_, made.set); }, 60s));
    const fs::path out = dir_.path / "exports" / "b";
    for (const Json& member : {Json(nullptr), Json(a_id)}) {
        Json args{{"room", room_}, {"set", made.set}, {"folder", out.string()}, {"member", member}};
        OpAnswer answer = b_->op("export_folder", args, 60s);
        EXPECT_EQ(answer.status, 400) << answer.raw;
        EXPECT_EQ(string_field(answer.body, "error"), "None of this recording's files are on this PC yet.");
        EXPECT_TRUE(b_->op("export_check").body.is_null());
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace qvn::e2e
