// Track folder listings, track holdings and fetch planning against real folders.

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app.hpp"
#include "net/holdings.hpp"
#include "net/listings.hpp"
#include "record/capture_state.hpp"
#include "record/pieces.hpp"
#include "rooms/paths.hpp"
#include "support/temp_dir.hpp"

namespace qvn::net {
namespace {

namespace fs = std::filesystem;

// Only the file's size matters to the listings, so the content is just 'x' bytes. The folder is
// created first, so callers can write into new paths.
void put(const fs::path& folder, const std::string& name, size_t size) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
}

// A piece counts only when its name is exactly piece_name of its number. Too few digits, an extra
// leading zero, a sign, piece zero, ".part", a folder or a symlink are all left out. Seven digits
// count only for numbers that need them.
TEST(FolderListing, ListsInitAndExactPieceNamesOnly) {
    test::TempDir dir;
    const fs::path f = dir.path / "t";
    put(f, "init.mp4", 7);
    put(f, "000001.m4s", 10);
    put(f, "000002.m4s", 20);
    put(f, "000004.m4s", 40);
    put(f, "000005.m4s.part", 50);
    for (const char* skipped : {"5.m4s", "0000012.m4s", "+00005.m4s", "000000.m4s", "notes.txt"}) put(f, skipped, 1);
    put(f, "1000000.m4s", 3);  // seven digits: the name of piece one million
    fs::create_directories(f / "000009.m4s");
    fs::create_symlink(f / "000001.m4s", f / "000010.m4s");

    SharedListing l = folder_listing(f);
    // numbers holds the pieces in ascending order, without the init. sizes keys the init as 0.
    EXPECT_EQ(l->numbers, (std::vector<uint32_t>{1, 2, 4, 1000000}));
    EXPECT_EQ(l->sizes, (std::map<uint32_t, uint64_t>{{0, 7}, {1, 10}, {2, 20}, {4, 40}, {1000000, 3}}));
    // The run counts consecutive pieces: 1 and 2 are held but 3 is missing, so run is 2 and
    // run_bytes is 10 + 20 = 30, with the init's 7 bytes not included.
    EXPECT_EQ(l->run, 2u);
    EXPECT_EQ(l->run_bytes, 30u);
    // Piece 0 stands for init.mp4. A given size must match exactly: 7 passes, 8 fails.
    EXPECT_TRUE(has_piece(f, 0));
    EXPECT_TRUE(has_piece(f, 0, 7));
    EXPECT_FALSE(has_piece(f, 0, 8));
    EXPECT_FALSE(has_piece(f, 3));
}

// With pieces 3 to 6 only, the run is 4, because it is counted from the smallest held piece and
// not from 1.
TEST(FolderListing, RunStartsAtTheSmallestPiece) {
    test::TempDir dir;
    for (int n = 3; n <= 6; ++n) put(dir.path / "t", piece_name(n), 1);
    EXPECT_EQ(folder_listing(dir.path / "t")->run, 4u);
}

TEST(FolderListing, CachedUntilForgottenAtOrAboveTheFolder) {
    test::TempDir dir;
    const fs::path room = dir.path / "rooms" / "r1";
    const fs::path v = room / "recordings" / "s" / "m" / "1" / "v";
    const fs::path m = room / "recordings" / "s" / "m" / "1" / "m";
    // A missing folder lists as empty, and that listing is cached like any other.
    SharedListing missing = folder_listing(v);
    EXPECT_TRUE(missing->sizes.empty());
    put(v, "000001.m4s", 5);
    put(m, "000001.m4s", 5);
    // Files written after the first listing stay unseen; the same shared object comes back until
    // the folder is forgotten.
    EXPECT_EQ(folder_listing(v), missing);  // the same object until forgotten
    SharedListing m_before = folder_listing(m);

    const uint64_t changes = files_changed();
    // Forgetting a path normalizes it first, so the trailing "//" still names v. Each forget
    // raises files_changed by one.
    forget_listing(v.string() + "//");  // repeated separators name the same folder
    EXPECT_EQ(files_changed(), changes + 1);
    EXPECT_EQ(folder_listing(v)->numbers, std::vector<uint32_t>{1});
    EXPECT_EQ(folder_listing(m), m_before);  // a sibling stays cached

    SharedListing v_before = folder_listing(v);
    // Forgetting an ancestor, even spelled with a trailing ".", drops every cached listing below
    // it.
    forget_listing(room / ".");
    EXPECT_NE(folder_listing(v), v_before);
    EXPECT_NE(folder_listing(m), m_before);
}

TEST(HashFile, EmptyFileHasTheDigestOfNoBytes) {
    test::TempDir dir;
    put(dir.path, "e", 0);
    auto h = hash_file(dir.path / "e");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 0u);
    EXPECT_EQ(h->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A missing file gives an empty result rather than a digest.
    EXPECT_FALSE(hash_file(dir.path / "missing"));
}

// prune_standby_captures gets the new capture's track folder. It removes the sibling capture
// folders whose names are all digits ("…0001" and "5"). It keeps the new capture, names with
// letters, and the 21-digit name.
TEST(StandbyPruning, KeepsTheNewCaptureAndNamesThatAreNoCapture) {
    test::TempDir dir;
    const fs::path member = dir.path / "rooms" / "r" / "standby" / std::string(64, 'a');
    for (const char* name : {"1700000000000001", "5", "notes", "12a", "123456789012345678901"})
        fs::create_directories(member / name / "v");
    const fs::path fresh = member / "1700000000000009" / "v";
    fs::create_directories(fresh);
    prune_standby_captures(fresh);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(member)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"1700000000000009", "notes", "12a", "123456789012345678901"}));

    // Below recordings nothing goes.
    const fs::path rec = dir.path / "rooms" / "r" / "recordings" / "s" / std::string(64, 'a');
    // Under recordings, the same call removes no sibling capture.
    fs::create_directories(rec / "1" / "v");
    fs::create_directories(rec / "2" / "v");
    prune_standby_captures(rec / "2" / "v");
    EXPECT_TRUE(fs::exists(rec / "1"));
}

// One member's recording with two captures, built as the room views give it.
class Holdings : public ::testing::Test {
protected:
    const std::string set = "2026-10-19 21-30-00";
    // A 64-character owner id, so capture_path accepts it.
    const std::string owner = std::string(63, 'b') + "1";
    void SetUp() override {
        // room_ is set here because dir_ must exist first.
        room_ = dir_.path / "rooms" / "r1";
        player_.set = set;
        player_.owner = owner;
    }
    // Records piece n of the capture's track, `size` bytes.
    void seg(const std::string& capture, const std::string& track, uint32_t n, uint64_t size) {
        // Adding through edit() is what makes track_status recompute its memo, as
        // MemoIsKeptUntilANewSegOrAForget shows.
        auto& segs = player_.segs.edit();
        segs.push_back(Seg{capture, track, n, 0, 0, size, std::string(64, 'c')});
        // tally.kinds gets each (capture, track) pair once, in first-seen order.
        bool known = false;
        for (const auto& k : player_.tally.kinds) known = known || (k.first == capture && k.second == track);
        if (!known) player_.tally.kinds.emplace_back(capture, track);
        // tally.bytes is the sum of all recorded piece sizes. recording_total reads this figure.
        player_.tally.bytes += size;
    }
    // A track left out of "init" has no recorded init size. That track then accepts an init.mp4 of
    // any size and counts none of its bytes.
    void cap(const std::string& capture, std::optional<uint64_t> v_init, std::optional<uint64_t> m_init = {}) {
        Json init = Json::object();
        if (v_init) init["v"] = Json{{"size", *v_init}, {"sha256", std::string(64, 'd')}};
        if (m_init) init["m"] = Json{{"size", *m_init}, {"sha256", std::string(64, 'e')}};
        player_.caps[capture] = Json{{"k", "cap"}, {"init", init}};
    }
    fs::path folder(const std::string& capture, const std::string& track) {
        // Dereferenced without a check because the test ids always name a folder.
        return *capture_path(room_, set, owner, capture, track);
    }
    void write(const std::string& capture, const std::string& track, uint32_t n, size_t size) {
        // Piece 0 is written as the init file.
        put(folder(capture, track), n == 0 ? std::string(init_segment_name) : piece_name(n), size);
        // Listings are cached, so every write is followed by a forget, or status would not see the
        // file.
        forget_listing(folder(capture, track));
    }
    TrackStatus status(const std::string& track = "v") { return track_status(room_, player_, track); }
    std::optional<FetchPlan> plan(const std::string& track = "v") { return next_fetch(arriving_, room_, player_, track); }

    test::TempDir dir_;
    fs::path room_;
    RecordingPlayer player_;
    // Paths of pieces already being fetched. Any piece listed here is left out of a plan and ends
    // its range.
    Locked<std::map<std::string, uint64_t>> arriving_;
};

// No recorded pieces means nothing to hold: 0 run, 0 bytes, complete, and no fetch.
TEST_F(Holdings, TrackWithoutPiecesIsCompleteAndNeedsNothing) {
    EXPECT_EQ(status(), (TrackStatus{0, 0, true}));
    EXPECT_EQ(plan(), std::nullopt);
}

TEST_F(Holdings, GapBreaksTheRunAndIsFetchedFirst) {
    cap("1", 9);
    for (uint32_t n = 1; n <= 7; ++n) seg("1", "v", n, 100);
    write("1", "v", 0, 9);
    for (uint32_t n : {1, 2, 3, 4, 5, 7}) write("1", "v", n, 100);
    // Pieces 1–5 and 7 are held, so run is 5. Bytes count every held piece plus the init: 9 + 6 ×
    // 100 = 609.
    EXPECT_EQ(status(), (TrackStatus{5, 609, false}));
    // The plan starts at offset 0 and asks for piece 6 alone (6 to 6), with no init request. Its
    // third figure equals the run of 5.
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 5, 6, 6, false}));
}

TEST_F(Holdings, PiecesWithoutTheirInitAskForInitOnly) {
    cap("1", 9);
    for (uint32_t n = 1; n <= 3; ++n) {
        seg("1", "v", n, 100);
        write("1", "v", n, 100);
    }
    // Without the init, the held pieces form no run, though their 300 bytes are still counted.
    EXPECT_EQ(status(), (TrackStatus{0, 300, false}));
    // The range 1 to 0 is empty and the last flag is set, so only the init is requested.
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 0, 1, 0, true}));
    // An init.mp4 of another size than recorded does not count and is asked for again.
    write("1", "v", 0, 8);
    EXPECT_EQ(status().run, 0u);
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 0, 1, 0, true}));
    write("1", "v", 0, 9);
    // Once the 9-byte init matches, the run is 3, the bytes are 309 and the track is complete.
    EXPECT_EQ(status(), (TrackStatus{3, 309, true}));
    EXPECT_EQ(plan(), std::nullopt);
}

TEST_F(Holdings, CapWithoutInitInfoAcceptsAnyInitAndCountsNoInitBytes) {
    cap("1", std::nullopt);
    seg("1", "v", 1, 100);
    write("1", "v", 0, 1234);
    write("1", "v", 1, 100);
    // The 1234-byte init is accepted but adds no bytes, so the held bytes are 100.
    EXPECT_EQ(status(), (TrackStatus{1, 100, true}));
    EXPECT_EQ(recording_total(player_), 100u);
}

TEST_F(Holdings, ArrivingPiecesAreSkippedAndEndTheRange) {
    cap("1", 9);
    for (uint32_t n = 1; n <= 9; ++n) seg("1", "v", n, 100);
    write("1", "v", 0, 9);
    for (uint32_t n = 1; n <= 3; ++n) write("1", "v", n, 100);
    // Piece 7 is marked as arriving, so the range 4 to 9 is cut to 4 to 6.
    arriving_.set({{(folder("1", "v") / piece_name(7)).string(), 0}});
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 3, 4, 6, false}));
    // A ".part" holding more than recorded resumes at the recorded size.
    put(folder("1", "v"), piece_name(4) + ".part", 150);
    // A 150-byte ".part" for piece 4, larger than the recorded 100, sets the plan's offset to 100.
    EXPECT_EQ(plan()->at, 100u);
}

TEST_F(Holdings, WrongSizeCountsAsMissing) {
    cap("1", 9);
    seg("1", "v", 1, 100);
    seg("1", "v", 2, 100);
    write("1", "v", 0, 9);
    write("1", "v", 1, 99);
    write("1", "v", 2, 100);
    // The 99-byte piece 1 counts as missing, so the run is 0 despite a correct piece 2. The bytes
    // are 9 + 100 = 109, without piece 1.
    EXPECT_EQ(status(), (TrackStatus{0, 109, false}));
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 0, 1, 1, false}));
}

TEST_F(Holdings, RangeStaysWithinOneCapture) {
    cap("1", 9);
    cap("2", 9);
    seg("1", "v", 1, 10);
    seg("2", "v", 2, 10);
    // Piece 2 belongs to capture 2, so the range stops at capture 1's piece 1, together with
    // capture 1's init.
    EXPECT_EQ(plan(), (FetchPlan{"1", 0, 0, 1, 1, true}));
    // expected_files maps piece 0 to the cap's init size and hash, and each piece to its seg's
    // size and hash.
    ExpectedFiles files = expected_files(player_, *plan(), "v");
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(0), (ExpectedFile{9, std::string(64, 'd')}));
    EXPECT_EQ(files.at(1), (ExpectedFile{10, std::string(64, 'c')}));
}

TEST_F(Holdings, IdsThatNameNoFolderAreSkipped) {
    cap("1", 9);
    // A capture id that yields no path is skipped rather than used.
    seg("../../..", "v", 1, 10);
    seg("1", "v", 1, 10);
    EXPECT_EQ(series_pieces(player_, "v").size(), 1u);
    // A set id that yields no path empties the whole series.
    player_.set = "../x";
    EXPECT_TRUE(series_pieces(player_, "v").empty());
    EXPECT_EQ(plan(), std::nullopt);
}

TEST_F(Holdings, MemoIsKeptUntilANewSegOrAForget) {
    cap("1", 9);
    seg("1", "v", 1, 100);
    write("1", "v", 0, 9);
    // The init is held but piece 1 is not, so the run is 0.
    EXPECT_EQ(status().run, 0u);
    // A file that appears without a forget is not seen: the memo and the listing stand.
    put(folder("1", "v"), piece_name(1), 100);
    EXPECT_EQ(status().run, 0u);
    forget_listing(folder("1", "v"));
    EXPECT_EQ(status().run, 1u);
    // A new seg record recomputes even though no folder was forgotten.
    put(folder("1", "v"), piece_name(2), 100);
    forget_listing(folder("1", "v"));
    // After the forget, the file for piece 2 exists, but the run stays 1 because piece 2 is not
    // yet recorded. Recording it moves the run to 2.
    EXPECT_EQ(status().run, 1u);
    seg("1", "v", 2, 100);
    EXPECT_EQ(status().run, 2u);
}

// Keys are the set id, the owner's first 10 characters and the track, with the run as the value.
TEST(HaveMap, KeysCutTheMemberIdAndLeaveOutEmptyRuns) {
    test::TempDir dir;
    App app(SigningKey::from_seed(std::array<uint8_t, 32>{}));
    app.data_dir = dir.path;
    const std::string room = "r1";
    RoomRecording rec;
    rec.id = "2026-10-19 21-30-00";
    for (char c : {'a', 'b'}) {
        RecordingPlayer p;
        p.set = rec.id;
        // Both owners share their first 10 characters, so they map to one key.
        p.owner = std::string(10, 'f') + std::string(54, c);  // both share their first 10 characters
        p.segs.edit().push_back(Seg{"1", "v", 1, 0, 0, 10, ""});
        p.segs.edit().push_back(Seg{"1", "v", 2, 0, 0, 10, ""});
        p.segs.edit().push_back(Seg{"1", "m", 1, 0, 0, 10, ""});
        p.tally.kinds = {{"1", "v"}, {"1", "m"}};
        rec.players.push_back(p);
        // Only the v track gets files: owner a holds piece 1, owner b holds pieces 1 and 2. The m
        // track stays empty.
        const fs::path v = *capture_dir(app, room, rec.id, p.owner, "1", "v");
        put(v, "init.mp4", 3);
        put(v, piece_name(1), 10);
        if (c == 'b') put(v, piece_name(2), 10);
    }
    auto map = have_map(app, room, {rec});
    // The later member wins the shared key; no track with a run of 0 is listed.
    EXPECT_EQ(map, (std::map<std::string, uint64_t>{{"2026-10-19 21-30-00/ffffffffff/v", 2}}));
    // Held is 20: pieces 1 and 2, without the 3-byte init, since no cap record gives its size.
    auto [held, total] = recording_bytes(app, room, rec.players[1]);
    EXPECT_EQ(held, 20u);
    EXPECT_EQ(total, 0u);  // the tally counts no bytes here
}

}  // namespace
}  // namespace qvn::net
