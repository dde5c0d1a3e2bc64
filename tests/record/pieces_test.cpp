/*
 * Tests how a capture's encoder output becomes stored pieces and room records. FragmentSplitter
 * cuts a byte stream into one init chunk and one chunk per moof+mdat fragment, whatever the read
 * sizes. The piece writer groups fragments into numbered piece files and appends seg, rec and cap
 * records. The progress reader keeps frame counters from ffmpeg-style progress lines, and the
 * output reader takes the whole stream from a socket. Writer connects a CapturePart to a PieceEnv
 * whose callbacks keep records in memory. Tests call recording() to set a session, init() for a
 * track's init segment, frag() for each fragment and end() to close the open piece.
 */
#include "record/pieces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files.hpp"
#include "record/box_builder.hpp"
#include "record/temp_dir.hpp"
#include "rooms/paths.hpp"

namespace qvn {
namespace {

using namespace test;
namespace fs = std::filesystem;

const std::string room = "0a1b2c3d";
const std::string member(64, 'a');
const std::string capture = "1700000000000";
const std::string set_id = "2026-10-19 21-30-00";
// set_time_anchor pairs this value with the current steady time, so record times come out as
// anchor_us plus the fragment's decode time in microseconds.
constexpr int64_t anchor_us = 1'700'000'000'000'000;

struct Chunks {
    std::vector<std::pair<MediaChunk::Kind, Buf>> list;
    bool operator==(const Chunks&) const = default;
};

// Feeds `stream` to one splitter in reads of `step` bytes and collects each chunk's kind and
// bytes. It stops at the first error, leaving the failed expectation to report it.
Chunks split_all(const Buf& stream, size_t step) {
    FragmentSplitter s;
    Chunks out;
    for (size_t i = 0; i < stream.size(); i += step) {
        size_t n = std::min(step, stream.size() - i);
        auto r = split_fragments(s, Bytes(stream.data() + i, n));
        EXPECT_TRUE(r.ok());
        if (!r) return out;
        for (auto& c : *r) out.list.emplace_back(c.kind, c.bytes);
    }
    return out;
}

TEST(SplitFragments, InitThenOneChunkPerFragmentWhateverTheReadSizes) {
    Buf init = init_segment({trak(1, 90000)});
    // The 64-bit mdat of f2 holds 70000 bytes, more than one 65536-byte read, so that fragment has
    // to be put together across reads.
    Buf f1 = fragment(1, 0, 3000), f2 = cat({moof(1, 90000), box64("mdat", zeros(70000))}), f3 = fragment(1, 180000);
    Buf stream = cat({init, f1, f2, f3});
    Chunks want;
    want.list = {{MediaChunk::Kind::init, init},
                 {MediaChunk::Kind::fragment, f1},
                 {MediaChunk::Kind::fragment, f2},
                 {MediaChunk::Kind::fragment, f3}};
    // The same chunks are expected whether the stream comes whole, a byte at a time, in 64 KiB
    // reads or in 7-byte reads.
    EXPECT_EQ(split_all(stream, stream.size()), want);
    EXPECT_EQ(split_all(stream, 1), want);
    EXPECT_EQ(split_all(stream, 65536), want);
    EXPECT_EQ(split_all(stream, 7), want);
}

TEST(SplitFragments, OddStreams) {
    // A moof followed by another moof drops the first; an mdat without a moof before the init is
    // done belongs to the init; a stream that starts with moof has an empty init.
    Buf stray = mdat(4);
    // After the surviving moof and mdat(8), the free box and the final mdat(3), which have no moof
    // before them, produce no chunk.
    Buf a = cat({ftyp(), stray, moof(1, 1), moof(1, 2), mdat(8), box("free", {}), mdat(3)});
    auto got = split_all(a, a.size());
    ASSERT_EQ(got.list.size(), 2u);
    EXPECT_EQ(got.list[0].second, cat({ftyp(), stray}));
    EXPECT_EQ(got.list[1].second, cat({moof(1, 2), mdat(8)}));

    // Fed one byte at a time, a stream that starts with a moof still yields an init chunk first.
    auto b = split_all(fragment(1, 5), 1);
    ASSERT_EQ(b.list.size(), 2u);
    EXPECT_TRUE(b.list[0].second.empty());
}

TEST(SplitFragments, MalformedSizesAreErrors) {
    struct Case {
        const char* name;
        Buf bytes;
    };
    // These cases give a size below the 8-byte header, a size of 0, a 64-bit size below 16 and a
    // size over max_stream_box_size. The splitter reports each of them as an error, where
    // list_boxes only stops quietly.
    std::vector<Case> cases = {
        {"size 4", cat({ftyp(), u32(4), Buf{'f', 'r', 'e', 'e'}})},
        {"size 0", cat({u32(0), Buf{'m', 'd', 'a', 't'}})},
        {"64-bit size below 16", cat({u32(1), Buf{'m', 'd', 'a', 't'}, u64(15)})},
        {"a box past the size limit", cat({u32(1), Buf{'m', 'd', 'a', 't'}, u64(max_stream_box_size + 1)})},
    };
    for (const auto& c : cases) {
        // A fresh splitter is used for each case, so no state carries over from the previous one.
        FragmentSplitter s;
        EXPECT_FALSE(split_fragments(s, c.bytes).ok()) << c.name;
    }
}

// A capture part with fake surroundings: records are collected, the session is whatever the test
// sets, and the digest's open sets follow the rec records written.
struct Writer {
    TempDir dir;
    std::vector<Json> records;
    std::optional<SessionView> session;
    std::set<std::string> open_sets;
    PieceEnv env;
    // The part is shared because output_reader runs on its own thread and takes the shared
    // pointer.
    std::shared_ptr<CapturePart> part = std::make_shared<CapturePart>();

    Writer() {
        env.data_dir = dir.path();
        env.member_id = member;
        // The lambda reads `session` on each call, so calling recording() partway through a test
        // changes what the writer sees from the next fragment on.
        env.session = [this] { return session; };
        env.set_is_open = [this](const std::string&, const std::string& s) { return open_sets.count(s) > 0; };
        // Any record for another room fails the test. A rec record marks its set as open, which is
        // what set_is_open reports afterwards.
        env.append_room_record = [this](const std::string& r, const Json& rec) {
            EXPECT_EQ(r, room);
            records.push_back(rec);
            if (rec["k"] == "rec") open_sets.insert(rec["set"].get<std::string>());
        };
        part->room_id = room;
        part->capture_id = capture;
        part->descriptor = Json{{"encoder", "libx264"}, {"fps", 30}};
        part->set_time_anchor({std::chrono::steady_clock::now(), anchor_us});
    }
    // The last field is the debrief flag.
    void recording(bool debrief = false) { session = SessionView{room, set_id, "bob", std::nullopt, debrief}; }
    // Track 0 is filed under "v" and any other track under "m". The init segment always holds
    // track 1 at the given timescale.
    void init(int track, uint32_t scale = 90000) {
        take_media_chunk(*part, env, track, {MediaChunk::Kind::init, init_segment({trak(1, scale)})});
    }
    void frag(int track, uint64_t decode) { piece_writer(*part, env, track, fragment(1, decode)); }
    // Holds the track's lock while finish_piece works on that track's state.
    void end(int track) {
        std::lock_guard g(part->tracks[track].lock);
        finish_piece(*part, env, track, part->tracks[track].value, false, 0);
    }
    // A set ID gives the recording's folder and nullopt gives the standby folder. The optional
    // returned by capture_dir is dereferenced, so the IDs here must pass its checks.
    fs::path folder(int track, bool in_set) {
        return *capture_dir(dir.path(), room, in_set ? std::optional(set_id) : std::nullopt, member, capture,
                            track == 0 ? "v" : "m");
    }
    std::vector<Json> of_kind(const char* k) {
        std::vector<Json> out;
        for (const auto& r : records) {
            if (r["k"] == k) out.push_back(r);
        }
        return out;
    }
};

TEST(PieceWriter, FourFragmentsAPieceWithTimesSizesAndHashes) {
    Writer w;
    w.recording();
    w.init(0);
    // With four fragments to a piece, fragments 1 to 4 fill piece 1 and fragments 5 and 6 go into
    // piece 2, which only end() closes.
    for (uint64_t i = 0; i < 6; ++i) w.frag(0, 90000 + i * 90000);  // 1 s ... 6 s
    w.end(0);

    auto segs = w.of_kind("seg");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0]["n"], 1);
    EXPECT_EQ(segs[0]["t_us"], anchor_us + 1'000'000);  // tfdt 90,000 at 90 kHz
    EXPECT_EQ(segs[0]["d_us"], 4'000'000);              // the fifth fragment's start minus the first's
    EXPECT_EQ(segs[1]["n"], 2);
    EXPECT_EQ(segs[1]["t_us"], anchor_us + 5'000'000);
    // 6 s - 5 s + a last gap of 1 s = 2 s.
    EXPECT_EQ(segs[1]["d_us"], 2'000'000);  // ended by the stream: last start - start + last gap
    EXPECT_EQ(segs[0]["set"], set_id);
    EXPECT_EQ(segs[0]["series"], "v");
    EXPECT_EQ(segs[0]["capture"], capture);
    // A picture track's seg carries no loudness values.
    EXPECT_FALSE(segs[0].contains("lus"));

    const fs::path v = w.folder(0, true);
    EXPECT_TRUE(fs::exists(v / "init.mp4"));
    EXPECT_EQ(read_file(v / "init.mp4"), init_segment({trak(1, 90000)}));
    for (const auto& seg : segs) {
        auto file = v / piece_name(seg["n"].get<uint32_t>());
        auto bytes = read_file(file);
        EXPECT_EQ(seg["size"], bytes.size());
        EXPECT_EQ(seg["sha256"], sha256_hex(bytes));
        // After a piece is finished, no .part file is left next to it.
        EXPECT_FALSE(fs::exists(part_path(file)));
    }
    EXPECT_EQ(read_file(v / "000001.m4s").size(), 4 * fragment(1, 0).size());

    // Records: one rec (with the descriptor merged), one cap, then the segs.
    ASSERT_EQ(w.records.size(), 4u);
    EXPECT_EQ(w.records[0]["k"], "rec");
    // The rec starts at the first piece's time, which is anchor_us plus 1 s.
    EXPECT_EQ(w.records[0]["start_us"], anchor_us + 1'000'000);
    EXPECT_EQ(w.records[0]["by"], "bob");
    EXPECT_EQ(w.records[0]["encoder"], "libx264");
    EXPECT_EQ(w.records[1]["k"], "cap");
    // The cap starts at the anchor itself, not at the first fragment.
    EXPECT_EQ(w.records[1]["start_us"], anchor_us);
    EXPECT_EQ(w.records[1]["init"]["v"]["size"], init_segment({trak(1, 90000)}).size());
    // No voice init had arrived, so the "m" entry is null.
    EXPECT_TRUE(w.records[1]["init"]["m"].is_null());
    EXPECT_FALSE(w.part->encoder_ended);
}

TEST(PieceWriter, RecOnlyWhenTheSetIsNotOpenAndCapOnEveryInitChange) {
    Writer w;
    w.recording();
    w.open_sets.insert(set_id);  // this PC's log already shows the set open
    w.init(0);
    w.frag(0, 0);
    w.init(1, 48000);  // the voice init arrives after the first picture piece
    w.frag(1, 0);
    // Fragments 0 to 3 s fill piece 1, and the one at 4 s opens piece 2.
    for (int i = 1; i <= 4; ++i) w.frag(0, i * 90000);  // piece 2 of "v": no change, no cap
    w.end(0);
    w.end(1);
    EXPECT_TRUE(w.of_kind("rec").empty());
    auto caps = w.of_kind("cap");
    // There is one cap for the first picture piece and a second once the voice init has changed
    // what the capture holds.
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_TRUE(caps[0]["init"]["m"].is_null());
    EXPECT_FALSE(caps[1]["init"]["m"].is_null());
    EXPECT_FALSE(caps[1]["init"]["v"].is_null());
    // The descriptor's keys are merged into cap records as well as rec records.
    EXPECT_EQ(caps[0]["encoder"], "libx264");
}

TEST(PieceWriter, RecordingSwitchKeepsNumberingAndStandbyIsPruned) {
    Writer w;
    w.init(0);
    // With no session, these 36 fragments fill standby pieces 1 to 9.
    for (int i = 0; i < 4 * 9; ++i) w.frag(0, uint64_t(i) * 90000);  // standby pieces 1..9
    w.frag(0, 36 * 90000);                                             // opens piece 10
    EXPECT_TRUE(w.of_kind("seg").empty());
    EXPECT_TRUE(w.of_kind("rec").empty());
    // A cap is written even in standby, while rec and seg records are not.
    EXPECT_EQ(w.of_kind("cap").size(), 1u);

    const fs::path standby = w.folder(0, false);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(standby)) names.insert(e.path().filename().string());
    // Pieces 1 and 2 have been pruned. Seven whole standby pieces, 3 to 9, remain, along with the
    // open part of piece 10.
    EXPECT_EQ(names, (std::set<std::string>{"init.mp4", "000003.m4s", "000004.m4s", "000005.m4s", "000006.m4s",
                                            "000007.m4s", "000008.m4s", "000009.m4s", "000010.m4s.part"}));

    w.recording();
    // Piece 10 is finished in the standby folder, and the fragment at 37 s opens piece 11 under
    // the set.
    w.frag(0, 37 * 90000);  // the recording starts: piece 10 is closed after one fragment
    w.end(0);
    auto segs = w.of_kind("seg");
    ASSERT_EQ(segs.size(), 1u);
    // The numbering continues from the standby pieces instead of starting again at 1.
    EXPECT_EQ(segs[0]["n"], 11);
    EXPECT_TRUE(fs::exists(w.folder(0, true) / "000011.m4s"));
    EXPECT_TRUE(fs::exists(w.folder(0, true) / "init.mp4"));
    EXPECT_TRUE(fs::exists(standby / "000010.m4s"));

    std::lock_guard g(w.part->tracks[0].lock);
    const auto& recent = w.part->tracks[0].value.recent;
    // The recent list keeps 8 entries, pieces 4 to 11, and only the last one belongs to the set.
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_EQ(recent.back(), (RecentPiece{11, set_id}));
    EXPECT_EQ(recent.front().n, 4u);
}

TEST(PieceWriter, DebriefFilesOnlyTheVoiceUnderTheRecording) {
    Writer w;
    w.recording(true);
    w.init(0);
    w.init(1, 48000);
    // In a debrief, the picture piece stays in the standby folder and only the voice is filed
    // under the set.
    w.frag(0, 0);
    w.frag(1, 48000);
    w.end(0);
    w.end(1);
    auto segs = w.of_kind("seg");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0]["series"], "m");
    // 48000 ticks at 48 kHz make 1 s.
    EXPECT_EQ(segs[0]["t_us"], anchor_us + 1'000'000);
    EXPECT_EQ(segs[0]["d_us"], 0);  // one fragment, no gap known
    EXPECT_EQ(w.of_kind("rec")[0]["voice"], true);
    EXPECT_TRUE(fs::exists(w.folder(0, false) / "000001.m4s"));
    EXPECT_TRUE(fs::exists(w.folder(1, true) / "000001.m4s"));
}

TEST(PieceWriter, DescriptorKeysWinInRecAndCap) {
    Writer w;
    w.part->descriptor = Json{{"voice", true}, {"mic", "Mic"}, {"version", "0.65.0"}};
    w.recording(false);
    w.init(1, 48000);
    w.frag(1, 0);
    // The session is not a debrief, yet the descriptor's voice key appears in both records.
    EXPECT_EQ(w.of_kind("rec").at(0)["voice"], true);
    EXPECT_EQ(w.of_kind("cap").at(0)["voice"], true);
}

TEST(PieceWriter, DroppedAndRefusedFragments) {
    {
        // No anchor for the track: dropped without a trace.
        Writer w;
        // This part never gets set_time_anchor, so no track has an anchor.
        auto bare = std::make_shared<CapturePart>();
        bare->room_id = room;
        bare->capture_id = capture;
        w.part = bare;
        w.recording();
        w.init(0);
        w.frag(0, 0);
        EXPECT_TRUE(w.records.empty());
        EXPECT_FALSE(fs::exists(w.folder(0, true)));
    }
    {
        // A fragment without tfdt is dropped; without init bytes no piece can start.
        Writer w;
        w.recording();
        // This fragment has a tfhd but no tfdt, so it has no decode time.
        piece_writer(*w.part, w.env, 0, cat({box("moof", box("traf", box("tfhd", full(0, u32(1))))), mdat(4)}));
        EXPECT_TRUE(w.records.empty());
        // No init bytes have arrived yet, so the piece cannot start: encoder_ended is set and no
        // part file is made.
        w.frag(0, 0);
        EXPECT_TRUE(w.part->encoder_ended);
        EXPECT_FALSE(fs::exists(w.folder(0, true) / "000001.m4s.part"));
        // The next fragment tries again and succeeds once the init has come; the number was not used.
        w.init(0);
        w.frag(0, 90000);
        w.end(0);
        ASSERT_EQ(w.of_kind("seg").size(), 1u);
        EXPECT_EQ(w.of_kind("seg")[0]["n"], 1);
    }
    {
        // Ids that fail their checks never become folders.
        Writer w;
        // A capture ID with path steps fails its check before any folder is made.
        w.part->capture_id = "../../x";
        w.init(0);
        w.frag(0, 0);
        EXPECT_TRUE(w.part->encoder_ended);
        EXPECT_TRUE(w.records.empty());
    }
}

TEST(PieceWriter, FailedRenameLeavesThePartWithoutRecord) {
    Writer w;
    w.recording();
    w.init(0);
    w.frag(0, 0);
    // A folder in the way of the final name makes every rename attempt fail for 0.5 s.
    fs::create_directories(w.folder(0, true) / "000001.m4s" / "x");
    w.end(0);
    EXPECT_TRUE(w.of_kind("seg").empty());
    // The data stays in its .part file, and no seg is recorded for it.
    EXPECT_TRUE(fs::exists(w.folder(0, true) / "000001.m4s.part"));
}

TEST(PieceWriter, LoudnessGoesIntoTheSegAsWholeLufs) {
    Writer w;
    w.recording();
    w.init(1, 48000);
    w.frag(1, 0);
    // These values cover halves of both signs, a small negative value, NaN and values beyond the
    // int32 range.
    w.part->sound_writers[1].value.loudness.values = {-23.5, -2.5, 2.5, -0.4, std::nan(""), 1e12, -1e12};
    w.end(1);
    auto segs = w.of_kind("seg");
    ASSERT_EQ(segs.size(), 1u);
    // Halves round away from zero (-23.5 to -24, 2.5 to 3), -0.4 becomes 0, NaN becomes 0, and
    // out-of-range values clamp to the int32 limits.
    EXPECT_EQ(segs[0]["lus"], Json::parse("[-24,-3,3,0,0,2147483647,-2147483648]"));
    // The values are cleared once the seg has taken them.
    EXPECT_TRUE(w.part->sound_writers[1].value.loudness.values.empty());
}

TEST(ProgressReader, CountsTheMaximaOfFramesAndPictures) {
    Writer w;
    CaptureCounters counters;
    w.env.counters = &counters;
    int arrived = 0;
    w.env.picture_arrived = [&] { ++arrived; };
    ProgressState st;
    // The first block's frame 100 with 10 duplicates gives 100 encoded and 90 captured. The second
    // block's frame 90 with 0 duplicates gives 90 again, so the maxima stay at 100 and 90.
    // "frame=+x" changes nothing, and picture_arrived is called once across both blocks.
    for (auto line : {"frame=100", "fps=30.0", "dup_frames=10", "progress=continue", "frame=90", "dup_frames=0",
                      "frame=+x", "progress=continue"})
        progress_line(*w.part, w.env, st, line);
    EXPECT_EQ(counters.frames_encoded, 100u);
    EXPECT_EQ(counters.frames_captured, 90u);
    EXPECT_EQ(counters.pictures_arrived, 90u);
    EXPECT_EQ(arrived, 1);
    EXPECT_EQ(w.part->picture_stats.value.pictures, 90u);
    progress_line(*w.part, w.env, st, "frame=18446744073709551616");  // overflow is ignored
    // The frame value that is too large for 64 bits leaves the last good frame, 90, in place.
    EXPECT_EQ(st.frame, 90u);
}

// Feeds `stream` to an output reader over loopback, stopping the part first when `stop_first`.
void feed_over_loopback(Writer& w, const Buf& stream, bool stop_first) {
    // The listener binds to loopback with port 0, so the system picks a free port, and getsockname
    // reads that port back for connect.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The reader thread accepts on the listener and handles what arrives as track 0.
    std::thread reader(output_reader, w.part, std::cref(w.env), 0, listener);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The whole stream is written before any stop, so the reader has all of the bytes to hand.
    ASSERT_EQ(::write(c, stream.data(), stream.size()), ssize_t(stream.size()));
    if (stop_first) {
        // Stop only once the reader has the connection (a stop before that ends the accept loop).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard g(w.part->timing.lock);
                if (w.part->timing.value.started) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        w.part->stopping = true;
    }
    ::close(c);
    reader.join();
}

TEST(OutputReader, FinishesTheLastPieceAndFlagsAnEndWithoutStop) {
    Buf stream = cat({init_segment({trak(1, 90000)}), fragment(1, 0), fragment(1, 90000)});
    for (bool stop_first : {true, false}) {
        Writer w;
        w.recording();
        feed_over_loopback(w, stream, stop_first);
        auto segs = w.of_kind("seg");
        ASSERT_EQ(segs.size(), 1u);
        // Fragments at 0 and 1 s make one piece: 1 s - 0 s + a last gap of 1 s = 2 s.
        EXPECT_EQ(segs[0]["d_us"], 2'000'000);
        // encoder_ended is set only when the stream ended while no stop had been requested.
        EXPECT_EQ(w.part->encoder_ended.load(), !stop_first);
        std::lock_guard g(w.part->timing.lock);
        EXPECT_TRUE(w.part->timing.value.started.has_value());
    }
    // A malformed box ends the reader, and the chunks of that read are lost with it.
    Writer w;
    w.recording();
    // A box of size 4 follows one whole fragment, and it ends the reader before any record, even a
    // cap, is written.
    feed_over_loopback(w, cat({init_segment({trak(1, 90000)}), fragment(1, 0), u32(4), Buf{'b', 'a', 'd', '!'}}),
                       false);
    EXPECT_TRUE(w.records.empty());
    EXPECT_TRUE(w.part->encoder_ended);
}

}  // namespace
}  // namespace qvn
