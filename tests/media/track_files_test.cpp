// A track folder as a list of files to play, its streamable size, ranges read across the list.

#include <gtest/gtest.h>

#include "media/support.hpp"
#include "net/track_files.hpp"

namespace qvn::testing {
namespace {

// A folder of init.mp4 (7 bytes), pieces of 10 x n bytes, and ".part" files of 3 bytes.
struct ListingCase {
    const char* name;
    bool init;
    std::vector<uint32_t> pieces;
    std::vector<uint32_t> parts;
    std::vector<std::string> not_live;  // file names after init.mp4
    std::vector<std::string> live;
    uint64_t stream_bytes;
    bool growing;
};

std::vector<std::string> names_after_init(const std::vector<TrackFile>& files) {
    std::vector<std::string> out;
    for (size_t i = 1; i < files.size(); ++i) out.push_back(files[i].path.filename().string());
    return out;
}

std::vector<std::string> pieces(uint32_t from, uint32_t to) {
    std::vector<std::string> out;
    for (uint32_t n = from; n <= to; ++n) out.push_back(piece_name(n));
    return out;
}

std::vector<std::string> plus(std::vector<std::string> a, std::string b) {
    a.push_back(std::move(b));
    return a;
}

TEST(TrackPieceList, LeadingRunLiveTailAndStreamSize) {
    const std::vector<ListingCase> cases = {
        {"a gap", true, {1, 2, 3, 5}, {}, pieces(1, 3), {"000005.m4s"}, 7 + 60, false},
        // Only the ".part" after the last listed number counts.
        {"a part inside the gap", true, {1, 2, 3, 5}, {4}, pieces(1, 3), {"000005.m4s"}, 7 + 60, false},
        {"a growing piece", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}, plus(pieces(1, 10), "000011.m4s.part"),
         plus(pieces(5, 10), "000011.m4s.part"), 7 + 550 + 3, true},
        {"a growing first piece", true, {}, {1}, {"000001.m4s.part"}, {"000001.m4s.part"}, 7 + 3, true},
        {"a growing piece after a gap", true, {1, 3}, {4}, pieces(1, 1), {"000003.m4s", "000004.m4s.part"}, 7 + 10,
         false},
        {"no init segment", false, {1, 2, 3}, {4}, {}, {}, 0, false},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = make_temp_folder("qvn-list");
        if (c.init) write_file(folder / "init.mp4", std::string(7, 'i'));
        for (uint32_t n : c.pieces) write_file(folder / piece_name(n), std::string(10 * n, 'p'));
        for (uint32_t n : c.parts) write_file(folder / (piece_name(n) + ".part"), std::string(3, 'g'));
        net::forget_listing(folder);

        const auto not_live = track_piece_list(folder, false);
        EXPECT_EQ(names_after_init(not_live), c.not_live);
        EXPECT_EQ(names_after_init(track_piece_list(folder, true)), c.live);
        if (c.init) {
            ASSERT_FALSE(not_live.empty());
            EXPECT_EQ(not_live[0], (TrackFile{folder / "init.mp4", 7}));
            for (size_t i = 1; i < not_live.size(); ++i)
                EXPECT_EQ(not_live[i].size, not_live[i].path.extension() == ".part" ? 3 : 10 * (*piece_number(not_live[i].path.filename().string())));
        } else {
            EXPECT_TRUE(not_live.empty());
        }
        EXPECT_EQ(track_stream_size(folder), std::pair(c.stream_bytes, c.growing));
        fs::remove_all(folder);
    }
    const fs::path missing = "/nonexistent/qvn/track";
    EXPECT_TRUE(track_piece_list(missing, false).empty());
    EXPECT_EQ(track_stream_size(missing), std::pair(uint64_t(0), false));
}

TEST(TrackPieceList, AVanishedPartIsListedWithSizeZero) {
    const fs::path folder = make_temp_folder("qvn-list");
    write_file(folder / "init.mp4", "i");
    write_file(folder / "000001.m4s.part", "abc");
    net::forget_listing(folder);
    // The growing piece is looked up on disk each time: no listing is forgotten in between.
    EXPECT_EQ(track_stream_size(folder), std::pair(uint64_t(4), true));
    fs::remove(folder / "000001.m4s.part");
    EXPECT_EQ(track_stream_size(folder), std::pair(uint64_t(1), false));
    EXPECT_TRUE(names_after_init(track_piece_list(folder, false)).empty());
    fs::remove_all(folder);
}

TEST(ReadPiecesRange, ReadsOnlyTheOverlappingFilesAndAllOrNothing) {
    const fs::path folder = make_temp_folder("qvn-range");
    write_file(folder / "b.m4s", "BBBBB");
    write_file(folder / "c.m4s", "CCCCC");
    write_file(folder / "short.m4s", "SS");
    // The first file does not exist: a range that starts after it never opens it.
    const std::vector<TrackFile> files = {
        {folder / "a.m4s", 5}, {folder / "b.m4s", 5}, {folder / "c.m4s.part", 5}, {folder / "short.m4s", 5}};

    struct Case {
        uint64_t start, length;
        std::optional<std::string> bytes;  // none: an error
    };
    const std::vector<Case> cases = {
        {7, 5, "BBBCC"},       // inside the second to inside the third (listed ".part" completed meanwhile)
        {5, 10, "BBBBBCCCCC"},
        {7, 0, ""},            // length 0 reads nothing
        {0, 0, ""},
        {3, 4, std::nullopt},  // reaches into the missing first file
        {12, 6, std::nullopt},  // the last file is shorter than listed: nothing partial
        {30, 5, ""},           // past the listed sizes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.length);
        auto read = read_pieces_range(files, c.start, c.length);
        ASSERT_EQ(read.ok(), c.bytes.has_value()) << (read ? *read : read.error());
        if (c.bytes) EXPECT_EQ(*read, *c.bytes);
    }
    EXPECT_EQ(*read_pieces_range({{folder / "b.m4s", 5}, {folder / "c.m4s", 5}}, 3, 100), "BBCCCCC");
    fs::remove_all(folder);
}

TEST(ThumbnailPath, IsInTheRoomsThumbsFolder) {
    EXPECT_EQ(thumbnail_path("/d/rooms/r", "2026-10-19 21-30-00"), fs::path("/d/rooms/r/thumbs/2026-10-19 21-30-00.16x9.jpg"));
}

}  // namespace
}  // namespace qvn::testing
