/*
 * Checks the media module's box readers against byte streams made with the box builder. The
 * covered readers list top-level boxes, read per-track timescales from an init segment, read
 * decode times from fragments, find the whole-fragment length of a file on disk, turn decode times
 * into microseconds and build black NV12 frames. Most tests keep a table of cases, each a built
 * stream and its expected result, and run it in one loop that names the case on failure. The last
 * box test feeds every truncation and some random damage of one stream to the readers, so that any
 * out-of-bounds read shows under AddressSanitizer.
 */
#include "record/media.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "record/box_builder.hpp"
#include "record/nv12.hpp"
#include "record/temp_dir.hpp"

namespace qvn {
namespace {

using namespace test;

// Turns each entry's four-byte type into a string, so that a listing can be compared with a plain
// list of names.
std::vector<std::string> types(const std::vector<BoxEntry>& boxes) {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.emplace_back(b.type.begin(), b.type.end());
    return out;
}

TEST(ListBoxes, StopsSilentlyAtTheFirstBoxItCannotTake) {
    struct Case {
        const char* name;
        Buf bytes;
        std::vector<std::string> want;
    };
    // Each bad case follows a good free box, and the expected list shows that what came before is
    // kept while the reader stops without an error. The cases are a size below the 8-byte header
    // (4), a 64-bit size below the 16-byte long header (15), a header cut short, a size of 0, a
    // box reaching past the end, and 7 trailing bytes that are fewer than a header.
    std::vector<Case> cases = {
        {"plain boxes", cat({box("ftyp", zeros(4)), box("moov", {})}), {"ftyp", "moov"}},
        {"64-bit size", cat({box64("mdat", zeros(10)), box("free", {})}), {"mdat", "free"}},
        {"64-bit size of 15", cat({box("free", {}), u32(1), Buf{'m', 'd', 'a', 't'}, u64(15), zeros(8)}), {"free"}},
        {"64-bit header cut short", cat({box("free", {}), u32(1), Buf{'m', 'd', 'a', 't'}, zeros(4)}), {"free"}},
        {"size 4", cat({box("free", {}), u32(4), Buf{'b', 'a', 'd', '!'}, box("free", {})}), {"free"}},
        {"size 0", cat({box("free", {}), u32(0), Buf{'m', 'd', 'a', 't'}, zeros(16)}), {"free"}},
        {"box past the end", cat({box("free", {}), u32(100), Buf{'m', 'd', 'a', 't'}, zeros(10)}), {"free"}},
        {"trailing bytes", cat({box("free", {}), zeros(7)}), {"free"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(types(list_boxes(c.bytes)), c.want) << c.name;
}

TEST(ListBoxes, EntriesAreViewsOfTheBodies) {
    Buf bytes = cat({box("ftyp", Buf{1, 2, 3}), box64("mdat", Buf{9, 8})});
    auto boxes = list_boxes(bytes);
    ASSERT_EQ(boxes.size(), 2u);
    // The body starts after the 8-byte header.
    EXPECT_EQ(boxes[0].body_offset, 8u);
    // Pointer equality shows the body is a view into `bytes` and not a copy, so the buffer must
    // outlive the entries.
    EXPECT_EQ(boxes[0].body.data(), bytes.data() + 8);
    EXPECT_EQ(Buf(boxes[0].body.begin(), boxes[0].body.end()), (Buf{1, 2, 3}));
    // The first box takes 8 + 3 = 11 bytes, and the second box's body follows its 16-byte 64-bit
    // header, giving 27.
    EXPECT_EQ(boxes[1].body_offset, 11u + 16u);
    EXPECT_EQ(Buf(boxes[1].body.begin(), boxes[1].body.end()), (Buf{9, 8}));
}

TEST(TrackTimescales, ReadsVersionedFieldsAndSkipsUnusableTracks) {
    // tkhd version 1 with a body of 23 bytes: too short for its track ID at offset 20.
    Buf short_tkhd = box("tkhd", full(1, zeros(19)));
    // The trak is skipped because of its short tkhd, even though its mdhd is well formed.
    Buf broken_trak = box("trak", cat({short_tkhd, box("mdia", mdhd(0, 1000))}));
    // Track 3 has a timescale of 0, so it is left out of the map.
    Buf init = init_segment({trak(1, 90000, 0), trak(2, 48000, 1), broken_trak, trak(3, 0)});
    std::set<uint32_t> zero;
    // The optional second argument collects the IDs of tracks whose timescale is 0.
    auto map = track_timescales(init, &zero);
    EXPECT_EQ(map, (TimescaleMap{{1, 90000}, {2, 48000}}));
    EXPECT_EQ(zero, (std::set<uint32_t>{3}));

    // A version 1 tkhd of exactly 24 bytes of body is enough.
    EXPECT_EQ(track_timescales(init_segment({trak(7, 1000, 1)})), (TimescaleMap{{7, 1000}}));
    // A later trak of the same ID replaces the earlier entry; no moov gives nothing.
    EXPECT_EQ(track_timescales(init_segment({trak(1, 10), trak(1, 20)})), (TimescaleMap{{1, 20}}));
    // An ftyp alone has no moov.
    EXPECT_TRUE(track_timescales(ftyp()).empty());
    // Only the first mdhd of the first mdia counts.
    Buf two_mdhd = box("trak", cat({tkhd(0, 5), box("mdia", cat({mdhd(0, 600), mdhd(0, 700)}))}));
    EXPECT_EQ(track_timescales(init_segment({two_mdhd})), (TimescaleMap{{5, 600}}));
}

TEST(FragmentDecodeTimes, ReadsEachUsableTraf) {
    // This value is above 2^32, so it only survives a 64-bit tfdt read.
    const uint64_t past_32 = (1ull << 32) + 12345;
    // This traf has no tfhd and so no track ID: it is skipped, while the trafs around it are still
    // read.
    Buf no_tfhd = box("traf", box("tfdt", full(1, u64(7))));
    Buf two = cat({box("moof", cat({traf(1, past_32, 1), no_tfhd, traf(2, 4000, 0)})), mdat(10)});
    EXPECT_EQ(fragment_decode_times(two), (std::vector<FragmentTime>{{past_32, 1}, {4000, 2}}));

    // An mdat placed first yields nothing, even though a moof follows it.
    EXPECT_TRUE(fragment_decode_times(cat({mdat(10), moof(1, 5)})).empty());
    // Three bytes are too few for a box header.
    EXPECT_TRUE(fragment_decode_times(Buf{0, 0, 0}).empty());
    // A tfdt of version 1 whose body is too short for 64 bits is skipped.
    Buf short_tfdt = box("moof", box("traf", cat({box("tfhd", full(0, u32(1))), box("tfdt", full(1, u32(5)))})));
    EXPECT_TRUE(fragment_decode_times(short_tfdt).empty());
    // 64-bit header on the moof itself.
    EXPECT_EQ(fragment_decode_times(box64("moof", traf(9, 77))), (std::vector<FragmentTime>{{77, 9}}));
}

TEST(ReadFileFragments, CompleteLengthEndsAtTheLastWholeFragment) {
    TempDir dir;
    // Three track-1 fragments with decode times 0, 90000 and 180000. `c` is the length of the
    // first two.
    Buf f1 = fragment(1, 0), f2 = fragment(1, 90000), f3 = fragment(1, 180000);
    Buf whole = cat({f1, f2});
    const uint64_t c = whole.size();
    Buf moof3 = moof(1, 180000);

    struct Case {
        const char* name;
        Buf bytes;
        size_t times;
        uint64_t complete;
    };
    // In these cases a moof that is read whole still counts in times, but complete_length ends
    // after the last fragment whose mdat is also whole. A leading mdat with no moof counts as
    // complete: mdat(5) is 8 + 5 = 13 bytes. A 64-bit mdat adds a 16-byte header to its 20-byte
    // body, which makes 36.
    std::vector<Case> cases = {
        {"whole", cat({f1, f2, f3}), 3, c + f3.size()},
        {"cut inside the third mdat", cat({whole, Buf(f3.begin(), f3.end() - 10)}), 3, c},
        {"cut inside the third moof", cat({whole, Buf(moof3.begin(), moof3.end() - 3)}), 2, c},
        {"cut inside the first box", Buf(f1.begin(), f1.begin() + 20), 0, 0},
        {"first fragment without its mdat", moof(1, 0), 1, 0},
        {"mdat without a moof", cat({mdat(5), f1}), 1, 13 + f1.size()},
        {"64-bit mdat", cat({moof(1, 3), box64("mdat", zeros(20))}), 1, moof(1, 3).size() + 36},
        {"empty", {}, 0, 0},
    };
    for (const auto& k : cases) {
        auto path = dir.path() / "piece.m4s";
        // Every case overwrites the same file.
        write_file(path, k.bytes);
        auto r = read_file_fragments(path);
        ASSERT_TRUE(r.ok()) << k.name;
        EXPECT_EQ(r->times.size(), k.times) << k.name;
        EXPECT_EQ(r->complete_length, k.complete) << k.name;
    }
    // A missing file is the only failure here; damaged content still gives an ok result.
    EXPECT_FALSE(read_file_fragments(dir.path() / "missing.m4s").ok());
}

TEST(ReadFileFragments, DoesNotReadAHugeMoofIntoMemory) {
    // A sparse file whose moof claims 65 MiB: the reader stops there instead of allocating it.
    TempDir dir;
    auto path = dir.path() / "huge.m4s";
    // A whole fragment, then a 64-bit moof header that claims one byte more than max_moof_size.
    Buf head = cat({fragment(1, 0), u32(1), Buf{'m', 'o', 'o', 'f'}, u64(max_moof_size + 1)});
    write_file(path, head);
    // Extending the file sparsely makes the claimed moof fit inside the file size. The reader
    // therefore has to stop on the size limit and cannot rely on reaching the end of the file.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + max_moof_size + 16)), 0);
    auto r = read_file_fragments(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->times.size(), 1u);
    // The complete length stops before the oversized moof.
    EXPECT_EQ(r->complete_length, fragment(1, 0).size());
}

TEST(FragmentOffsets, ConvertWith128BitProducts) {
    // The times are out of order, and track 9 is absent from the timescale map.
    std::vector<FragmentTime> times = {{96000, 2}, {90000, 1}, {192000, 2}, {5, 9}};
    TimescaleMap scales = {{1, 90000}, {2, 48000}};
    // At 48 kHz, 96000 ticks make 2 s and 192000 make 4 s, in the order the times are listed.
    EXPECT_EQ(fragment_offsets_us(times, 2, scales), (std::vector<int64_t>{2'000'000, 4'000'000}));
    EXPECT_EQ(fragment_offsets_us(times, 1, scales), (std::vector<int64_t>{1'000'000}));
    // Track 9 has no timescale entry.
    EXPECT_EQ(fragment_offsets_us(times, 9, scales), (std::vector<int64_t>{5'000'000}));  // timescale 1
    // Without a track ID, no offsets are produced.
    EXPECT_TRUE(fragment_offsets_us(times, std::nullopt, scales).empty());

    // 2^40 x 10^6 overflows 64 bits but not the 128-bit product.
    EXPECT_EQ(decode_time_us(1ull << 40, 1'000'000), int64_t(1ull << 40));
    // Values too large for int64 saturate at its maximum.
    EXPECT_EQ(decode_time_us(std::numeric_limits<uint64_t>::max(), 1), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(decode_time_us(7, 0), 7'000'000);  // never divides by zero
    // 1 tick at timescale 3 is 333333.33 µs, and the fraction is dropped.
    EXPECT_EQ(decode_time_us(1, 3), 333'333);    // toward zero
}

TEST(BoxReaders, SurviveEveryTruncationAndRandomDamage) {
    // Run under AddressSanitizer: any read past a buffer fails the test run.
    Buf stream = cat({init_segment({trak(1, 90000), trak(2, 48000, 1)}), fragment(1, 0), fragment(2, 1ull << 33)});
    std::mt19937 rng(7);
    // Every prefix is tried, from empty to the whole stream.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Buf part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        (void)list_boxes(part);
        (void)track_timescales(part);
        (void)fragment_decode_times(part);
        Buf damaged = stream;
        // Four random bytes are overwritten in a fresh copy. The fixed seed makes every run damage
        // the same places.
        for (int i = 0; i < 4; ++i) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
        (void)track_timescales(damaged);
        (void)fragment_decode_times(Buf(damaged.begin() + static_cast<std::ptrdiff_t>(cut), damaged.end()));
    }
}

TEST(Nv12, BlackFrameLayout) {
    auto f = black_nv12_frame(4, 2);
    // A 4x2 frame has 8 luma bytes at 16, followed by 4 interleaved chroma bytes at 128.
    EXPECT_EQ(*f, (std::vector<uint8_t>{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));
    auto hd = black_nv12_frame(1920, 1080);
    // 1920 x 1080 = 2073600 luma bytes, plus half as many chroma bytes, makes 3110400.
    ASSERT_EQ(hd->size(), 3'110'400u);
    EXPECT_EQ(nv12_size(1920, 1080), 3'110'400u);
    // The last luma byte is at 2073599, and chroma begins at 2073600.
    EXPECT_EQ((*hd)[2'073'599], 16);
    EXPECT_EQ((*hd)[2'073'600], 128);
}

}  // namespace
}  // namespace qvn
