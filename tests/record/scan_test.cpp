/*
 * Runs the startup scan over a temporary data folder whose digests and log are held in memory
 * behind ScanEnv's callbacks. Each test lays out capture folders with an init segment and pieces,
 * then runs scan_recording_files. It then checks the seg and rec_end records appended room by
 * room, and the files renamed, truncated or removed.
 */
#include "record/scan.hpp"

#include <gtest/gtest.h>

#include "record/box_builder.hpp"
#include "record/capture_state.hpp"
#include "record/temp_dir.hpp"
#include "rooms/paths.hpp"

namespace qvn {
namespace {

using namespace test;
namespace fs = std::filesystem;

const std::string member(64, 'b');
const std::string set_id = "2026-10-19 21-30-00";
constexpr int64_t start_us = 1'700'000'000'000'000;

// A data folder with fake digests: rooms "r1" and "r2" each with one capture whose cap record
// gives start_us, and a log that appends to `records` and updates `open` the way folding would.
struct Scan {
    TempDir dir;
    std::map<std::string, ScanDigest> digests;
    std::vector<std::pair<std::string, Json>> records;
    // The scan reaches the digests, the log and the clock only through these callbacks.
    ScanEnv env;

    Scan() {
        env.data_dir = dir.path();
        env.member_id = member;
        // A room without a digest yields none.
        env.own_room_digest = [this](const std::string& room) -> std::optional<ScanDigest> {
            auto it = digests.find(room);
            if (it == digests.end()) return std::nullopt;
            return it->second;
        };
        env.append_room_record = [this](const std::string& room, const Json& rec) {
            records.emplace_back(room, rec);
            // Only rec_end changes the fake digest, marking the set closed. Appended seg records
            // are not folded into parts, so a second run sees them only if the test adds them by
            // hand.
            if (rec["k"] == "rec_end") digests[room].open[rec["set"].get<std::string>()] = false;
        };
        // A fixed corrected clock, so a set closed without any part shows 42 as its end.
        env.corrected_now_us = [] { return int64_t{42}; };
    }
    // Marks set_id as recorded in the room, gives the capture a cap record with start_us and
    // creates the room's folder.
    ScanDigest& room(const std::string& id, const std::string& capture = "1700000000000") {
        auto& d = digests[id];
        d.recs.insert(set_id);
        d.caps[capture] = Json{{"k", "cap"}, {"start_us", start_us}};
        fs::create_directories(dir.path() / "rooms" / id);
        return d;
    }
    // Creates a track folder under the capture and writes an init segment declaring track 1 at 90
    // kHz and track 2 at 48 kHz. The scan needs these to turn fragment times into microseconds.
    fs::path track(const std::string& room_id, const char* t = "v", const std::string& capture = "1700000000000") {
        auto p = *capture_dir(dir.path(), room_id, set_id, member, capture, t);
        fs::create_directories(p);
        write_file(p / "init.mp4", init_segment({trak(1, 90000), trak(2, 48000)}));
        return p;
    }
    // The appended records of one room and kind, in append order.
    std::vector<Json> of(const std::string& room_id, const char* k) {
        std::vector<Json> out;
        for (const auto& [r, rec] : records) {
            if (r == room_id && rec["k"] == k) out.push_back(rec);
        }
        return out;
    }
};

// Fragments at 0, 90,000 and 180,000 ticks of the 90 kHz track fall at 0, 1 and 2 s. Piece 2 keeps
// only its two whole fragments and loses its .part name. Piece 3 holds no whole fragment and is
// removed. Piece 4 is already in the digest and gets no seg. Names that are not six digits are
// ignored. That leaves seg records for pieces 1 and 2 only.
TEST(StartupScan, RepairsPartsAndRecordsFinishedPieces) {
    Scan s;
    s.room("r1");
    auto v = s.track("r1");
    Buf f0 = fragment(1, 0), f1 = fragment(1, 90000), f2 = fragment(1, 180000);
    Buf whole = cat({f0, f1, f2});
    write_file(v / "000001.m4s", whole);                                           // finished, no seg
    write_file(v / "000002.m4s.part", cat({f0, f1, Buf(f2.begin(), f2.end() - 5)}));  // torn last fragment
    write_file(v / "000003.m4s.part", Buf(f0.begin(), f0.begin() + 30));           // no whole fragment
    write_file(v / "000004.m4s", f0);
    write_file(v / "000004.m4s.part", f1);  // beside its finished piece: left alone
    write_file(v / "12.m4s", f0);           // not the canonical name
    write_file(v / "+000013.m4s", f0);
    s.digests["r1"].parts[set_id].segs.insert({"1700000000000", "v", 4});  // piece 4 already recorded

    scan_recording_files(s.env);

    EXPECT_FALSE(fs::exists(v / "000002.m4s.part"));
    EXPECT_EQ(read_file(v / "000002.m4s"), cat({f0, f1}));
    EXPECT_FALSE(fs::exists(v / "000003.m4s.part"));
    EXPECT_FALSE(fs::exists(v / "000003.m4s"));
    EXPECT_TRUE(fs::exists(v / "000004.m4s.part"));
    EXPECT_TRUE(fs::exists(v / "12.m4s"));

    auto segs = s.of("r1", "seg");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0]["n"], 1);
    EXPECT_EQ(segs[0]["t_us"], start_us);
    EXPECT_EQ(segs[0]["d_us"], 3'000'000);  // fragments at 0, 1 s, 2 s: the last gets the one before's length
    EXPECT_EQ(segs[0]["size"], whole.size());
    EXPECT_EQ(segs[0]["sha256"], sha256_hex(whole));
    EXPECT_EQ(segs[0]["set"], set_id);
    EXPECT_EQ(segs[0]["series"], "v");
    // Piece 2 has fragments at 0 and 1 s, so the 1 s span plus the last one's borrowed 1 s gives
    // 2,000,000.
    EXPECT_EQ(segs[1]["n"], 2);
    EXPECT_EQ(segs[1]["d_us"], 2'000'000);
    EXPECT_EQ(segs[1]["sha256"], sha256_hex(cat({f0, f1})));
}

// Nothing is recorded when the set has no rec record, or when the capture has no cap record. The
// same holds when a capture folder name is not plain digits or has 21 digits, or when a piece lies
// under standby rather than recordings. The standby .part file is not even repaired.
TEST(StartupScan, LeavesPiecesWithoutRecOrCapAndOddFolders) {
    Scan s;
    auto& d = s.room("r1");
    d.recs.clear();  // no rec record for the set
    auto v = s.track("r1");
    write_file(v / "000001.m4s", fragment(1, 0));
    s.room("r2").caps.clear();  // no cap record for the capture
    write_file(s.track("r2") / "000001.m4s", fragment(1, 0));
    s.room("r3");
    for (const char* capture : {"17000000000a0", "123456789012345678901"}) {
        auto p = s.dir.path() / "rooms" / "r3" / "recordings" / set_id / member / capture / "v";
        write_file(p / "000001.m4s", fragment(1, 0));
    }
    write_file(s.dir.path() / "rooms" / "r3" / "standby" / member / "1700000000000" / "v" / "000001.m4s.part",
               fragment(1, 0));
    scan_recording_files(s.env);
    EXPECT_TRUE(s.records.empty());
    EXPECT_TRUE(fs::exists(s.dir.path() / "rooms" / "r3" / "standby" / member / "1700000000000" / "v" /
                           "000001.m4s.part"));
}

// Only the first fragment's track, 2 at 48 kHz, sets the times. Its decode time of 48,000 is 1 s
// after the capture start. Its fragments at 1 and 2 s span 1 s plus the borrowed 1 s, so
// 2,000,000. The track 1 fragment between them is left out.
TEST(StartupScan, TimesFollowTheFirstFragmentsTrack) {
    Scan s;
    s.room("r1");
    auto m = s.track("r1", "m");
    // Sound track 2 at 48 kHz first, then a picture fragment that must not count.
    Buf piece = cat({fragment(2, 48000), fragment(1, 900000), fragment(2, 96000)});
    write_file(m / "000001.m4s", piece);
    write_file(m / "000002.m4s", fragment(2, 144000));
    scan_recording_files(s.env);
    auto segs = s.of("r1", "seg");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0]["t_us"], start_us + 1'000'000);
    EXPECT_EQ(segs[0]["d_us"], 2'000'000);
    EXPECT_EQ(segs[0]["series"], "m");
    EXPECT_EQ(segs[1]["d_us"], 0);  // one fragment
}

// A track whose timescale is 0, or a cap whose start_us is not a whole number, stops the scan from
// recording that piece, and the file stays where it is.
TEST(StartupScan, TimescaleZeroOrBadStartLeavesThePieceUnrecorded) {
    Scan s;
    s.room("r1");
    auto v = s.track("r1");
    write_file(v / "init.mp4", init_segment({trak(1, 0)}));
    write_file(v / "000001.m4s", fragment(1, 90000));
    s.room("r2").caps["1700000000000"] = Json{{"start_us", 1.5}};
    write_file(s.track("r2") / "000001.m4s", fragment(1, 90000));
    scan_recording_files(s.env);
    EXPECT_TRUE(s.records.empty());
    EXPECT_TRUE(fs::exists(v / "000001.m4s"));
}

// For each room the segs come before its rec_end records, and open sets close in byte order of
// their names: "2026-10-19 21-30-00", then "a-set", then "b-set". "closed" is already closed and
// gets none. A set's end comes from its part in the digest: a-set ends at 700 rather than 500, and
// b-set, with only a start, ends at 99. set_id has no part in the fake digest, so it ends at the
// corrected now.
TEST(StartupScan, ClosesOpenSetsRoomByRoomAfterTheirSegs) {
    Scan s;
    auto& r1 = s.room("r1");
    r1.open = {{"b-set", true}, {"a-set", true}, {"closed", false}, {set_id, true}};
    r1.parts["a-set"].end_v = 500;
    r1.parts["a-set"].end_m = 700;
    r1.parts["b-set"].start_us = 99;
    write_file(s.track("r1") / "000001.m4s", fragment(1, 0));
    auto& r2 = s.room("r2");
    r2.open = {{"x", true}};
    r2.parts["x"].end_m = 5;
    write_file(s.track("r2") / "000001.m4s", fragment(1, 0));

    scan_recording_files(s.env);
    std::vector<std::string> order;
    for (const auto& [room, rec] : s.records) order.push_back(room + ":" + rec["k"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"r1:seg", "r1:rec_end", "r1:rec_end", "r1:rec_end", "r2:seg",
                                               "r2:rec_end"}));
    auto ends = s.of("r1", "rec_end");
    EXPECT_EQ(ends[0]["set"], set_id);  // byte order: digits before letters
    EXPECT_EQ(ends[0]["t_us"], 42);     // no part: the corrected now
    EXPECT_EQ(ends[1]["set"], "a-set");
    EXPECT_EQ(ends[1]["t_us"], 700);
    EXPECT_EQ(ends[2]["t_us"], 99);
    EXPECT_FALSE(ends[0].contains("stop"));
    EXPECT_EQ(ends[0]["room"], "r1");
    EXPECT_EQ(s.of("r2", "rec_end")[0]["t_us"], 5);

    // A second run has nothing left to do once the log holds the records.
    s.records.clear();
    // With piece 1's seg added to each digest and the sets already closed through the fake log, a
    // second scan appends nothing.
    for (auto& [room, d] : s.digests) d.parts[set_id].segs.insert({"1700000000000", "v", 1});
    scan_recording_files(s.env);
    EXPECT_TRUE(s.records.empty());
}

}  // namespace
}  // namespace qvn
