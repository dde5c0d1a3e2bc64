// The readers of profile, seg and imported-view records, and the picture check.

#include <gtest/gtest.h>

#include "roomlog/record_readers.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

// Parses a test record and unwraps it without a check, so every text passed here must be valid
// JSON.
Json rec(std::string_view text) { return *parse_json(text); }

TEST(RecordReaders, ImageUrls) {
    // With the 22-character prefix "data:image/png;base64," this makes a 16384-character URL, the
    // largest accepted; one more A is refused as too large.
    const std::string big(16384 - 22, 'A');
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    std::vector<Case> cases = {
        {"data:image/png;base64,iVBORw0KGgo=", std::nullopt},
        {"data:image/jpeg;base64,/9j/+A==", std::nullopt},
        {"data:image/webp;base64,UklGR", std::nullopt},
        {"data:image/png;base64," + big, std::nullopt},
        {"data:image/png;base64," + big + "A", "That image is too large."},
        {std::string(20000, ' '), "That image is too large."},
        {"data:image/gif;base64,R0lG", "That image is not valid."},
        {"data:image/png;base64,", "That image is not valid."},
        {"data:image/png;base64,ab cd", "That image is not valid."},
        {"data:image/png,abcd", "That image is not valid."},
        {"DATA:image/png;base64,abcd", "That image is not valid."},
        {"", "That image is not valid."},
    };
    // The size refusal comes ahead of the form check: 20000 spaces are called too large, not
    // invalid. A gif, an empty or spaced payload, a missing ;base64 and an upper-case DATA are
    // each refused as invalid.
    for (const auto& c : cases) EXPECT_EQ(check_image_url(c.text), c.refusal) << c.text.substr(0, 40);
}

TEST(RecordReaders, Profiles) {
    struct Case {
        std::string record;
        std::optional<Profile> profile;
    };
    std::vector<Case> cases = {
        {R"({"k":"profile"})", Profile{std::nullopt, ""}},
        {R"({"color":null,"avatar":null})", Profile{std::nullopt, ""}},
        {R"({"color":0,"avatar":"fox"})", Profile{0, "fox"}},
        {R"({"color":7,"avatar":"red-fox-a"})", Profile{7, "red-fox-a"}},
        {R"({"avatar":"data:image/png;base64,AA=="})", Profile{std::nullopt, "data:image/png;base64,AA=="}},
        {R"({"color":8})", std::nullopt},
        {R"({"color":-1})", std::nullopt},
        {R"({"color":1.0})", std::nullopt},
        {R"({"color":1.5})", std::nullopt},
        {R"({"color":"1"})", std::nullopt},
        {R"({"color":true})", std::nullopt},
        {R"({"color":[1]})", std::nullopt},
        {R"({"color":{}})", std::nullopt},
        {R"({"avatar":"Fox"})", std::nullopt},
        {R"({"avatar":"fox-"})", std::nullopt},
        {R"({"avatar":"-fox"})", std::nullopt},
        {R"({"avatar":"fox--a"})", std::nullopt},
        {R"({"avatar":"abcdefghijklmnopqrstuvwxy"})", std::nullopt},
        {R"({"avatar":"abcdefghijklmnopqrstuvwx"})", Profile{std::nullopt, "abcdefghijklmnopqrstuvwx"}},
        {R"({"avatar":5})", std::nullopt},
        {R"({"avatar":"data:image/gif;base64,AA"})", std::nullopt},
    };
    // Color must be a JSON integer from 0 to 7 or null, so 1.0 is refused as not an integer.
    // Avatar must be lower-case words joined by single hyphens, at most 24 characters, or a
    // picture URL of the kind accepted above. A missing field gives no color or an empty avatar,
    // and any bad field refuses the whole record.
    for (const auto& c : cases) EXPECT_EQ(read_profile_record(rec(c.record)), c.profile) << c.record;
}

TEST(RecordReaders, Segs) {
    // Limits at their top: n is the largest 32-bit value, size is the largest 64-bit value, and
    // t_us may be negative. The text is left open so that a d_us can be appended.
    std::string good = R"({"k":"seg","capture":"123","series":"m","n":4294967295,"t_us":-5,"size":18446744073709551615,"sha256":"")";
    auto seg = read_seg_record(rec(good + "}"));
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->n, 4294967295u);
    // A missing d_us reads as 0.
    EXPECT_EQ(seg->d_us, 0);
    EXPECT_EQ(seg->size, 18446744073709551615ull);
    // A d_us that is fractional, past the signed 64-bit range, a string or null also reads as 0
    // instead of refusing the record.
    for (std::string d_us : {"1.5", "9223372036854775808", "\"4\"", "null"}) {
        EXPECT_EQ(read_seg_record(rec(good + ",\"d_us\":" + d_us + "}"))->d_us, 0) << d_us;
    }
    // A negative integer d_us is kept as it is.
    EXPECT_EQ(read_seg_record(rec(good + ",\"d_us\":-7}"))->d_us, -7);
    for (std::string bad : {
             R"({"capture":"","series":"v","n":1,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"123456789012345678901","series":"v","n":1,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"1a","series":"v","n":1,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"1","series":"x","n":1,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"1","series":"v","n":0,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"1","series":"v","n":4294967296,"t_us":1,"size":1,"sha256":""})",
             R"({"capture":"1","series":"v","n":1,"t_us":1.0,"size":1,"sha256":""})",
             R"({"capture":"1","series":"v","n":1,"t_us":1,"size":-1,"sha256":""})",
             R"({"capture":"1","series":"v","n":1,"t_us":1,"size":1,"sha256":5})",
         }) {
        // Refused: an empty, 21-digit or non-digit capture, a series other than the m and v used
        // here, n of 0 or 2^32, a fractional t_us, a negative size, and a non-string sha256.
        EXPECT_FALSE(read_seg_record(rec(bad))) << bad;
    }
}

TEST(RecordReaders, ImportViews) {
    // A fixed seed gives the same valid node id on each run.
    std::string id = SigningKey::from_seed(std::array<uint8_t, 32>{1}).node_id();
    auto view = read_import_record(rec(R"({"imported":")" + id + R"(","view":"  Main\tview  ","title":"\u200b"})"));
    ASSERT_TRUE(view);
    // The view name is trimmed and its inner tab becomes one space, and a title made only of a
    // zero-width space counts as none.
    EXPECT_EQ(view->name, "Main view");
    EXPECT_EQ(view->by, id);
    EXPECT_FALSE(view->title);
    auto titled = read_import_record(rec(R"({"imported":")" + id + R"(","view":"v","title":"T"})"));
    ASSERT_TRUE(titled);
    EXPECT_EQ(titled->title, "T");
    auto long_title = read_import_record(rec(R"({"imported":")" + id + R"(","view":"v","title":")" + std::string(100, 't') + "\"}"));
    ASSERT_TRUE(long_title);
    // Longer titles are cut to 80 characters rather than refused.
    EXPECT_EQ(long_title->title->size(), 80u);
    // A view name left empty after removing spaces and zero-width spaces refuses the record, as do
    // a malformed imported id and a missing one.
    EXPECT_FALSE(read_import_record(rec(R"({"imported":")" + id + R"(","view":" \u200b "})")));
    EXPECT_FALSE(read_import_record(rec(R"({"imported":")" + std::string(64, 'g') + R"(","view":"v"})")));
    EXPECT_FALSE(read_import_record(rec(R"({"view":"v"})")));
}

TEST(RecordReaders, NodeIds) {
    auto key = SigningKey::from_seed(std::array<uint8_t, 32>{2});
    EXPECT_TRUE(is_node_id_key(key.node_id()));
    // The same key in unpadded base32.
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    // Builds unpadded lower-case base32 by feeding bytes into a bit buffer and taking 5 bits at a
    // time. Each character is masked to its low bits, so bits shifted past 32 do not matter.
    std::string b32;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : key.public_key()) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) b32 += alphabet[(buffer >> (bits -= 5)) & 31];
    }
    // 32 bytes are 256 bits, so 51 full groups leave 1 bit, which is shifted left by 4 to fill the
    // 52nd character.
    b32 += alphabet[(buffer << (5 - bits)) & 31];
    ASSERT_EQ(b32.size(), 52u);
    EXPECT_TRUE(is_node_id_key(b32));
    // With the first character dropped, the 51 characters no longer decode to the key.
    EXPECT_FALSE(is_node_id_key(b32.substr(1)));
    // 64 hex digits that are not a point on the curve, and the small-order identity point's
    // encoding with a bad length.
    EXPECT_FALSE(is_node_id_key(std::string(63, '0') + "2"));
    EXPECT_FALSE(is_node_id_key(std::string(62, 'f')));
}

}  // namespace
}  // namespace qvn
