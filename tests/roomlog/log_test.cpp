/*
 * Tests the signed room log end to end: frame layout and the signed message, reading, appending,
 * tail repair, signature checks over byte chunks, unsigned frames, the pull-answer size rule and
 * recovery after a killed writer. Each signature binds the room id and the frame's byte offset, so
 * a chunk must be built and verified with the base offset where it sits in the file. A rule recurs
 * throughout: readers and verifiers stop at the last frame boundary before the first bad byte, and
 * repair truncates the file to that length.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <sodium.h>

#include "log_fixture.hpp"
#include "roomlog/records.hpp"

namespace qvn::test {
namespace {

// Every frame is signed for this room id; VerifyLog changes one character or adds a suffix to show
// that the signatures then fail.
const std::string room = "1a2b3c4d";

// Each frame is signed at base plus the bytes built so far, which is where it lands in a file
// whose chunk starts at base. `ends` receives each frame's end relative to the chunk start.
std::vector<uint8_t> frames_at(const SigningKey& key, uint64_t base, const std::vector<Json>& records,
                               std::vector<size_t>* ends = nullptr) {
    std::vector<uint8_t> out;
    for (const auto& r : records) {
        append(out, room_log_frame(key, room, base + out.size(), r));
        if (ends) ends->push_back(out.size());
    }
    return out;
}

// Three records of different kinds; tests name the frame boundaries through ends[0], ends[1] and
// ends[2].
std::vector<Json> three_records() {
    return {make_room_name_record("Scrims", 5), make_seg_record("1700000000", "v", 1, "2026-10-19 21-30-00", 7, 2, 10, "ab"),
            make_event_del_record(42, 9)};
}

TEST(RoomLogFrame, LayoutAndSignedMessage) {
    SigningKey key = key_of(1);
    Json record = make_room_name_record("A", 5);
    std::string text = to_json_text(record);
    // Keys are sorted and there are no spaces; this exact text is what gets signed and stored.
    EXPECT_EQ(text, R"({"k":"room_name","name":"A","t_us":5})");

    std::vector<uint8_t> frame = room_log_frame(key, room, 0, record);
    // The layout is the 8-byte header, a 64-byte signature, then the text. The length field counts
    // the signature plus the text.
    ASSERT_EQ(frame.size(), 8 + 64 + text.size());
    uint32_t len = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
    EXPECT_EQ(len, 64 + text.size());
    uint32_t crc = frame[4] | frame[5] << 8 | frame[6] << 16 | static_cast<uint32_t>(frame[7]) << 24;
    EXPECT_EQ(crc, crc32_z(0, frame.data() + 8, len));
    // The text starts at 72, which is 8 header bytes plus 64 signature bytes.
    EXPECT_EQ(std::string(frame.begin() + 72, frame.end()), text);

    // The signed bytes: 17-byte domain, room, 0x00, offset u64 LE, record text.
    ASSERT_EQ(log_domain_text.size(), 17u);
    EXPECT_EQ(log_domain_text.back(), '\0');
    std::vector<uint8_t> msg(log_domain_text.begin(), log_domain_text.end());
    append(msg, bytes_of(room));
    msg.push_back(0);
    for (int i = 0; i < 8; ++i) msg.push_back(i == 1 ? 0x01 : 0);  // offset 256
    append(msg, bytes_of(text));
    EXPECT_EQ(msg, log_signed_message(room, 256, text));
    // The signature sits in bytes 8 to 71 and verifies as a detached Ed25519 signature over the
    // hand-built message. Because the offset is inside that message, the same frame at another
    // offset would not verify.
    std::vector<uint8_t> at256 = room_log_frame(key, room, 256, record);
    EXPECT_EQ(crypto_sign_verify_detached(at256.data() + 8, msg.data(), msg.size(), key.public_key().data()), 0);
    // Same seed, same identity.
    EXPECT_EQ(key_of(1).node_id(), key.node_id());
    EXPECT_EQ(public_key_from_node_id(key.node_id()), key.public_key());
    // A 64-character string of 'A' is not accepted as a node id and yields a value that tests
    // false.
    EXPECT_FALSE(public_key_from_node_id(std::string(64, 'A')));
}

// --- Reading

struct ReadCase {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<size_t>& ends)> content;  // nothing written when it returns {0xFF}
    uint64_t from;
    std::optional<uint64_t> max;
    size_t records;
    // -2 selects the whole file length; it is used only when the tail frame is accepted.
    int bytes_end;  // index into the frame ends, -1 for 0 bytes
};

class ReadLog : public TempDir {};

TEST_F(ReadLog, EdgeCases) {
    SigningKey key = key_of(2);
    // Writes the three frames from base 0 and fills `ends`.
    auto three = [&](std::vector<size_t>& ends) { return frames_at(key, 0, three_records(), &ends); };
    // `tail` is captured by value because the returned builder is called after this lambda
    // returns.
    auto with_tail = [&](std::vector<uint8_t> tail) {
        return [&, tail](std::vector<size_t>& ends) {
            auto b = three(ends);
            append(b, tail);
            return b;
        };
    };
    auto payload_text = [&](std::string text) {
        // A signed-shape frame whose record text is `text` (signature bytes are not read here).
        std::vector<uint8_t> p(64, 0x11);
        append(p, bytes_of(text));
        return raw_frame(p);
    };
    // A bad tail always leaves reading at ends[2]: a header that claims more bytes than the file
    // holds, a payload shorter than a signature, a zero length, or text with garbage or two
    // values. Trailing white space is accepted, so that frame counts and the whole file is read.
    // max 2 stops at the end of the second frame, and reading from past the end gives nothing.
    std::vector<ReadCase> cases = {
        {"three frames", three, 0, std::nullopt, 3, 2},
        {"empty file", [](auto&) { return std::vector<uint8_t>{}; }, 0, std::nullopt, 0, -1},
        {"from beyond the end", three, 100000, std::nullopt, 0, -1},
        {"1 byte of a header", with_tail({0x50}), 0, std::nullopt, 3, 2},
        {"7 bytes of a header", with_tail({0x50, 0, 0, 0, 1, 2, 3}), 0, std::nullopt, 3, 2},
        {"payload cut short", with_tail({0x50, 0, 0, 0, 1, 2, 3, 4, 5}), 0, std::nullopt, 3, 2},
        {"length below 64", with_tail(raw_frame(bytes_of(R"({"k":"x"})"))), 0, std::nullopt, 3, 2},
        {"zero length", with_tail(raw_frame({})), 0, std::nullopt, 3, 2},
        {"trailing white space accepted", with_tail(payload_text("{\"k\":\"x\"} \t\r\n")), 0, std::nullopt, 4, -2},
        {"garbage after the value", with_tail(payload_text("{\"k\":\"x\"} x")), 0, std::nullopt, 3, 2},
        {"two values", with_tail(payload_text("{} {}")), 0, std::nullopt, 3, 2},
        {"max 0", three, 0, 0, 0, -1},
        {"max 2", three, 0, 2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> ends;
        std::vector<uint8_t> content = c.content(ends);
        auto path = dir / (std::string(c.name) + ".log");
        write_bytes(path, content);
        LogFrames got = read_log_frames(path, c.from, c.max);
        EXPECT_EQ(got.records.size(), c.records);
        // For example, "three frames" expects ends[2], "max 0" expects 0 and "trailing white space
        // accepted" expects content.size().
        uint64_t want = c.bytes_end == -1 ? 0 : c.bytes_end == -2 ? content.size() : ends[c.bytes_end];
        EXPECT_EQ(got.bytes, want);
        // What read accepts, the repair keeps; the rest goes.
        if (c.from == 0 && !c.max) {
            EXPECT_EQ(repair_log_tail(path, 0).length, want);
            EXPECT_EQ(file_bytes(path).size(), want);
        }
    }
    // A missing file reads as empty, with 0 bytes.
    EXPECT_EQ(read_log_frames(dir / "missing.log", 0).bytes, 0u);
}

TEST_F(ReadLog, FromAFrameBoundaryReadsTheRest) {
    SigningKey key = key_of(2);
    std::vector<size_t> ends;
    auto path = dir / "a.log";
    write_bytes(path, frames_at(key, 0, three_records(), &ends));
    // Reading from ends[0] gives frames two and three. `bytes` counts only what was read from
    // `from`, hence ends[2] - ends[0].
    LogFrames got = read_log_frames(path, ends[0]);
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.bytes, ends[2] - ends[0]);
    EXPECT_TRUE(same_value(got.records[1], three_records()[2]));
}

// --- Appending and repair

class AppendLog : public TempDir {};

TEST_F(AppendLog, OwnRecordsAreSignedAtTheirOffsetAndReadBack) {
    SigningKey key = key_of(3);
    // The folders along this path do not exist yet, and the first append still succeeds.
    auto path = dir / "rooms" / room / "logs" / (key.node_id() + ".log");
    auto records = three_records();
    std::vector<uint64_t> offsets;
    for (const auto& r : records) {
        auto off = append_room_log_record(path, key, room, r);
        ASSERT_TRUE(off.ok()) << off.error();
        offsets.push_back(*off);
    }
    // Each append returns the offset where its frame begins, which is the file length before the
    // append; the first one is 0.
    EXPECT_EQ(offsets[0], 0u);
    auto bytes = file_bytes(path);
    // verify_log_frames returns how many bytes verified, so getting the file size back means every
    // frame matched its offset.
    EXPECT_EQ(verify_log_frames(bytes, 0, room, key.public_key()), bytes.size());
    LogFrames got = read_log_frames(path, 0);
    ASSERT_EQ(got.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_value(got.records[i], records[i]));
    // The end of the second frame, from a read capped at 2 records, equals where the third append
    // started.
    EXPECT_EQ(offsets[2], read_log_frames(path, 0, 2).bytes);
}

TEST_F(AppendLog, RepairCutsATornTailAndTheNextAppendStartsAtTheCut) {
    SigningKey key = key_of(3);
    auto path = dir / "a.log";
    auto records = three_records();
    std::vector<size_t> ends;
    auto good = frames_at(key, 0, records, &ends);
    auto torn = good;
    auto fourth = room_log_frame(key, room, good.size(), make_event_del_record(1, 2));
    // Only the first 20 bytes of the fourth frame are written: its header and part of its
    // signature.
    torn.insert(torn.end(), fourth.begin(), fourth.begin() + 20);
    write_bytes(path, torn);

    // ends[0] is a real boundary, so from_was_boundary is true. The torn 20 bytes are still cut,
    // and the next append is signed at good.size(), exactly where it lands.
    LogRepair r = repair_log_tail(path, ends[0]);
    EXPECT_TRUE(r.from_was_boundary);
    EXPECT_EQ(r.length, good.size());
    auto off = append_room_log_record(path, key, room, make_event_del_record(1, 2));
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, good.size());
    auto bytes = file_bytes(path);
    EXPECT_EQ(verify_log_frames(bytes, 0, room, key.public_key()), bytes.size());
}

TEST_F(AppendLog, RepairNeverCutsAtAnOffsetThatIsNotAFrameBoundary) {
    // A stale count (a digest that outlived its log) must not destroy the good frames after it.
    SigningKey key = key_of(3);
    auto path = dir / "a.log";
    std::vector<size_t> ends;
    auto good = frames_at(key, 0, three_records(), &ends);
    // These offsets are inside the first, second and third frames and 50 bytes past the end. Since
    // none is a boundary, repair leaves the file untouched each time.
    for (uint64_t from : {uint64_t{1}, uint64_t{ends[0] + 3}, uint64_t{ends[2] - 1}, uint64_t{ends[2] + 50}}) {
        SCOPED_TRACE(from);
        write_bytes(path, good);
        LogRepair r = repair_log_tail(path, from);
        EXPECT_FALSE(r.from_was_boundary);
        EXPECT_EQ(r.length, good.size());
        EXPECT_EQ(file_bytes(path), good);
    }
    // A damaged middle frame: the cut comes right after the last good frame before it.
    auto damaged = good;
    // This byte lies in the second frame's signature and its CRC is not fixed, so the second frame
    // fails its check.
    damaged[ends[0] + 30] ^= 1;
    write_bytes(path, damaged);
    // ends[1] lies beyond the first bad frame and is not reported as a boundary, yet the file is
    // still cut to ends[0]. Unlike the stale offsets above, the damage here is real.
    EXPECT_FALSE(repair_log_tail(path, ends[1]).from_was_boundary);
    EXPECT_EQ(file_bytes(path).size(), ends[0]);
    // Missing files stay missing.
    repair_log_tail(dir / "missing.log", 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.log"));
}

TEST_F(AppendLog, RepairKeepsWhatItCutsOrCutsNothing) {
    // 16 damaged bytes in the middle: the intact signed frames after them go to the side file.
    SigningKey key = key_of(3);
    auto path = dir / "a.log";
    std::vector<size_t> ends;
    auto good = frames_at(key, 0, three_records(), &ends);
    auto damaged = good;
    // Bytes 20 to 35 of the second frame fall inside its signature, which spans bytes 8 to 71 of
    // the frame. The CRC is left stale.
    for (size_t i = 0; i < 16; ++i) damaged[ends[0] + 20 + i] ^= 0x5a;
    write_bytes(path, damaged);
    // The third argument names the side file that receives the cut bytes.
    LogRepair r = repair_log_tail(path, 0, dir / "a.log.cut");
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(r.valid, ends[0]);
    // The cut runs from the first bad frame to the end of the file, so it includes the intact
    // third frame.
    EXPECT_EQ(r.cut, damaged.size() - ends[0]);
    EXPECT_EQ(file_bytes(path), std::vector<uint8_t>(damaged.begin(), damaged.begin() + ends[0]));
    EXPECT_EQ(file_bytes(dir / "a.log.cut"), std::vector<uint8_t>(damaged.begin() + ends[0], damaged.end()));

    // Nothing to cut: no side file.
    LogRepair again = repair_log_tail(path, 0, dir / "b.log.cut");
    EXPECT_EQ(again.cut, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "b.log.cut"));

    // A side file that cannot be written: the log stays as it was.
    write_bytes(path, damaged);
    // The side file's folder does not exist. Repair still reports the valid length, but it cuts
    // nothing and the log keeps every byte.
    LogRepair refused = repair_log_tail(path, 0, dir / "no-such-folder" / "a.log.cut");
    EXPECT_FALSE(refused.kept);
    EXPECT_EQ(refused.cut, 0u);
    EXPECT_EQ(refused.valid, ends[0]);
    EXPECT_EQ(file_bytes(path), damaged);
}

TEST_F(AppendLog, AFailedWriteLeavesThePreviousLength) {
    SigningKey key = key_of(3);
    auto path = dir / "a.log";
    ASSERT_TRUE(append_room_log_record(path, key, room, make_room_name_record("A", 1)).ok());
    uint64_t before = log_file_length(path);
    // A file-size limit makes the write of a large record fail part way (EFBIG) in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, growing past the limit makes the write fail with EFBIG instead of
        // killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 100 bytes past the current end, and a frame with a 5000-character name
        // cannot fit in it.
        rlimit lim{before + 100, before + 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto r = append_room_log_record(path, key, room, make_room_name_record(std::string(5000, 'x'), 2));
        // Exit code 0 signals that the append reported failure, which is what the parent expects.
        _exit(r.ok() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
    // The partial write must not remain, so the next append is signed and placed at `before`.
    EXPECT_EQ(log_file_length(path), before);
    auto off = append_room_log_record(path, key, room, make_room_name_record("B", 3));
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, before);
    auto bytes = file_bytes(path);
    EXPECT_EQ(verify_log_frames(bytes, 0, room, key.public_key()), bytes.size());
}

TEST_F(AppendLog, VerifiedPrefixIsAppendedOnlyAtTheExpectedLength) {
    SigningKey key = key_of(4);
    auto path = dir / "peer" / "b.log";
    auto chunk = frames_at(key, 0, three_records());
    // The file does not exist (length 0), so expecting length 10 writes nothing, creates no folder
    // and returns ok holding false.
    auto r = append_verified_prefix(path, 10, chunk);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(std::filesystem::exists(path));
    // At the matching length 0 the chunk is written and the parent folders are created.
    r = append_verified_prefix(path, 0, chunk);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(file_bytes(path), chunk);
    r = append_verified_prefix(path, 0, chunk);  // the copy has grown meanwhile
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(log_file_length(path), chunk.size());
}

// --- Verification

// Adds L (the group order) to the S half of the signature of the frame at `at`: the same point
// equation holds, but S is no longer reduced.
void make_s_non_canonical(std::vector<uint8_t>& bytes, size_t at) {
    static const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the upper 32 bytes of the signature, which starts after the 8-byte header.
    uint8_t* s = bytes.data() + at + 8 + 32;
    unsigned carry = 0;
    // This is a 256-bit little-endian addition; any carry out of the top byte is not kept.
    for (int i = 0; i < 32; ++i) {
        unsigned v = s[i] + order[i] + carry;
        s[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    // The CRC is recomputed, so only the signature check can catch the change.
    fix_crc(bytes, at);
}

TEST(VerifyLog, Table) {
    SigningKey key = key_of(5);
    // A nonzero base makes the offset inside each signed message matter, so a base off by one
    // fails from the first frame.
    const uint64_t base = 4096;
    std::vector<size_t> ends;
    const auto good = frames_at(key, base, three_records(), &ends);
    const size_t f2 = ends[0];  // start of the second frame

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint64_t base;
        std::string room;
        PublicKey author;
        uint64_t valid;
    };
    const PublicKey pk = key.public_key();
    auto none = [](std::vector<uint8_t>&) {};
    // A wrong base, room or key stops verification at 0. Damage in the second frame stops it at
    // ends[0], and a chunk cut inside the third frame stops it at ends[1]. "length field larger"
    // makes the CRC cover the wrong bytes. A non-canonical S is refused even though the point
    // equation still holds.
    std::vector<Case> cases = {
        {"all good", none, base, room, pk, good.size()},
        {"base one more", none, base + 1, room, pk, 0},
        {"base one less", none, base - 1, room, pk, 0},
        {"another room", none, base, "1a2b3c4e", pk, 0},
        {"room with a suffix", none, base, room + "0", pk, 0},
        {"another key", none, base, room, key_of(6).public_key(), 0},
        {"second frame's signature", [&](auto& b) { b[f2 + 8 + 5] ^= 0x40; fix_crc(b, f2); }, base, room, pk, ends[0]},
        {"second frame's record", [&](auto& b) { b[ends[1] - 2] ^= 0x01; fix_crc(b, f2); }, base, room, pk, ends[0]},
        {"crc bit in the header", [&](auto& b) { b[f2 + 6] ^= 0x08; }, base, room, pk, ends[0]},
        {"crc: payload bit", [&](auto& b) { b[f2 + 100] ^= 0x80; }, base, room, pk, ends[0]},
        {"length field larger", [&](auto& b) { b[f2] += 1; }, base, room, pk, ends[0]},
        {"chunk ends inside the third frame", [&](auto& b) { b.resize(ends[1] + 9); }, base, room, pk, ends[1]},
        {"chunk ends inside a header", [&](auto& b) { b.resize(ends[1] + 3); }, base, room, pk, ends[1]},
        {"non-canonical S, first frame", [&](auto& b) { make_s_non_canonical(b, 0); }, base, room, pk, 0},
        {"non-canonical S, second frame", [&](auto& b) { make_s_non_canonical(b, f2); }, base, room, pk, ends[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        // An exact-size heap copy, so a read past the end shows under AddressSanitizer.
        auto exact = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        EXPECT_EQ(verify_log_frames({exact.get(), bytes.size()}, c.base, c.room, c.author), c.valid);
    }
}

TEST(VerifyLog, EveryCutAndEveryDamagedByteStopsAtTheFrameBefore) {
    SigningKey key = key_of(5);
    std::vector<size_t> ends;
    const auto good = frames_at(key, 0, three_records(), &ends);
    // Returns the largest frame end not past n, or 0 if there is none; for example, n = ends[1] +
    // 3 gives ends[1].
    auto boundary_at_or_before = [&](size_t n) {
        size_t b = 0;
        for (size_t e : ends)
            if (e <= n) b = e;
        return b;
    };
    // Every prefix length from 0 up to the whole chunk verifies exactly to the last boundary
    // inside the prefix.
    for (size_t n = 0; n <= good.size(); ++n) {
        auto exact = std::make_unique<uint8_t[]>(n);
        std::copy(good.begin(), good.begin() + n, exact.get());
        ASSERT_EQ(verify_log_frames({exact.get(), n}, 0, room, key.public_key()), boundary_at_or_before(n)) << n;
    }
    // Flipping any single byte must stop verification no later than the start of the frame holding
    // that byte.
    for (size_t i = 0; i < good.size(); ++i) {
        auto bytes = good;
        bytes[i] ^= 0x01;
        ASSERT_LE(verify_log_frames(bytes, 0, room, key.public_key()), boundary_at_or_before(i)) << i;
    }
}

TEST(VerifyLog, SmallOrderPointsAreRefused) {
    const std::string text = R"({"k":"room_name","name":"X","t_us":1})";
    auto frame_with = [&](const uint8_t* sig) {
        std::vector<uint8_t> p(sig, sig + 64);
        append(p, bytes_of(text));
        return raw_frame(p);
    };
    // Public key and R the identity point, S = 0: holds for any message unless small orders are refused.
    PublicKey identity{};
    identity[0] = 1;
    uint8_t sig[64] = {};
    sig[0] = 1;
    // The result 0 means the frame is refused.
    EXPECT_EQ(verify_log_frames(frame_with(sig), 0, room, identity), 0u);

    // A real key with R the identity and S = k*a: the point equation [S]B = R + [k]A holds.
    SigningKey key = key_of(7);
    const PublicKey& a_point = key.public_key();
    uint8_t h[64];
    // Derives the secret scalar the usual Ed25519 way: take the SHA-512 of the seed and clamp its
    // low 32 bytes.
    crypto_hash_sha512(h, key.seed().data(), 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    uint8_t wide[64] = {}, a[32];
    std::copy(h, h + 32, wide);
    // Zero-extending to 64 bytes lets the wide reduction bring the clamped value below the group
    // order.
    crypto_core_ed25519_scalar_reduce(a, wide);
    // The challenge is k = SHA-512(R || A || message) reduced, computed over the exact message the
    // log signs.
    std::vector<uint8_t> msg = log_signed_message(room, 0, text);
    std::vector<uint8_t> kin(sig, sig + 32);  // R
    kin.insert(kin.end(), a_point.begin(), a_point.end());
    kin.insert(kin.end(), msg.begin(), msg.end());
    uint8_t kh[64], k[32];
    crypto_hash_sha512(kh, kin.data(), kin.size());
    crypto_core_ed25519_scalar_reduce(k, kh);
    // Setting S = k·a gives [S]B = [k]A = R + [k]A, because R is the identity.
    crypto_core_ed25519_scalar_mul(sig + 32, k, a);
    uint8_t lhs[32], rhs[32];
    // The noclamp variants use the scalars as computed; the two sides must match for the forgery
    // to be meaningful.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(lhs, sig + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(rhs, k, a_point.data()), 0);
    ASSERT_EQ(std::memcmp(lhs, rhs, 32), 0) << "the forged signature should satisfy the point equation";
    // The signature is refused even though the equation holds, because R is a small-order point.
    EXPECT_EQ(verify_log_frames(frame_with(sig), 0, room, a_point), 0u);
}

// --- Unsigned frames

TEST(UnsignedFrames, StopAtTheFirstBadFrame) {
    // An unsigned frame has the JSON text as its whole payload, with no signature.
    auto f = [](std::string s) { return raw_frame(bytes_of(s)); };
    std::vector<uint8_t> bytes;
    append(bytes, f(R"({"k":"room_name","name":"A","t_us":1})"));
    append(bytes, f("[1,2] \n"));
    // Any JSON value is accepted, an array included, and trailing white space is allowed.
    EXPECT_EQ(parse_unsigned_frames(bytes).size(), 2u);
    // An empty payload, trailing garbage or truncated JSON ends parsing, so the good frame placed
    // after it is never reached.
    for (auto bad : {f(""), f("{} x"), f("{")}) {
        auto b = bytes;
        append(b, bad);
        append(b, f("{}"));
        EXPECT_EQ(parse_unsigned_frames(b).size(), 2u);
    }
    auto crc = bytes;
    // The last byte belongs to the second frame's payload, so its CRC no longer matches and only
    // one frame is kept.
    crc[crc.size() - 1] ^= 1;
    EXPECT_EQ(parse_unsigned_frames(crc).size(), 1u);
    // With one byte missing, the second frame's payload is short.
    bytes.resize(bytes.size() - 1);
    EXPECT_EQ(parse_unsigned_frames(bytes).size(), 1u);
}

// --- The pull exchange

TEST(PullAnswer, ChunkRule) {
    // Builds the first `n` bytes of a file whose first frame claims `length` payload bytes. Below
    // 4 bytes there is no length to read.
    auto head_of = [](uint32_t length, size_t n) {
        std::vector<uint8_t> h(n, 0);
        if (n >= 4) put_u32(h.data(), length);
        return h;
    };
    struct Case {
        const char* name;
        uint32_t length;
        size_t head;
        uint64_t left;
        uint64_t want;
    };
    const uint64_t mib = pull_chunk_bytes;
    // The answer is normally the head length, capped by `left`. It is extended to the first
    // frame's end when that frame is longer, but only if that end is within 0x2000000. For
    // example, 0x180000 + 8 header bytes gives 0x180008, and 0x1FFFFF8 + 8 gives exactly
    // 0x2000000. One byte more and the answer stays one chunk.
    std::vector<Case> cases = {
        {"under 4 bytes", 0, 3, 3, 3},
        {"first frame inside the chunk", 100, 200, 200, 200},
        {"first frame ends exactly at the chunk", 192, 200, 500, 200},
        {"first frame longer: read on to its end", 0x180000, mib, 0x200000, 0x180008},
        {"largest frame that is completed", 0x1FFFFF8, mib, 0x3000000, 0x2000000},
        {"larger frames are not completed", 0x1FFFFF9, mib, 0x3000000, mib},
        {"file ends inside the frame", 0x180000, mib, mib + 10, mib + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pull_answer_length(head_of(c.length, c.head), c.left), c.want);
    }
    // pull_wants_more turns true at exactly 0x100000.
    EXPECT_FALSE(pull_wants_more(0xFFFFF));
    EXPECT_TRUE(pull_wants_more(0x100000));
}

class PullServe : public TempDir {};

TEST_F(PullServe, AnswersWholeFirstFrameAndOnlyFlushedBytesOfTheOwnLog) {
    SigningKey key = key_of(8);
    auto path = dir / "own.log";
    // A missing file answers ok and empty.
    EXPECT_TRUE(read_pull_answer(dir / "missing.log", 0)->empty());

    // A record longer than a chunk is sent whole.
    ASSERT_TRUE(append_room_log_record(path, key, room, make_room_name_record(std::string(0x140000, 'n'), 1)).ok());
    ASSERT_TRUE(append_room_log_record(path, key, room, make_room_name_record("B", 2)).ok());
    auto first = read_pull_answer(path, 0);
    ASSERT_TRUE(first.ok());
    uint64_t frame1 = read_log_frames(path, 0, 1).bytes;
    EXPECT_EQ(first->size(), frame1);
    EXPECT_EQ(verify_log_frames(*first, 0, room, key.public_key()), frame1);
    auto rest = read_pull_answer(path, frame1);
    EXPECT_EQ(verify_log_frames(*rest, frame1, room, key.public_key()), rest->size());
    // Asking at the end of the file gives an empty answer.
    EXPECT_TRUE(read_pull_answer(path, log_file_length(path))->empty());

    // Bytes added to the own log without a flush are not served.
    uint64_t flushed = log_file_length(path);
    auto extra = room_log_frame(key, room, flushed, make_room_name_record("C", 3));
    // With LogSync::none the bytes reach the file but are not flushed. The own log serves only up
    // to its flushed length, so the answer at `flushed` is empty.
    ASSERT_TRUE(append_log_bytes(path, extra, LogSync::none).ok());
    EXPECT_TRUE(read_pull_answer(path, flushed)->empty());
    // A pulled copy (never flushed here) is served whole.
    auto copy = dir / "copy.log";
    ASSERT_TRUE(append_log_bytes(copy, file_bytes(path)).ok());
    // From `flushed`, the copy's answer is exactly the extra frame.
    EXPECT_EQ(read_pull_answer(copy, flushed)->size(), extra.size());
}

// --- Crashes

// A child appends frames of mixed sizes until it is killed; after each kill the repair must leave
// a log of whole frames that all verify, and it never loses a frame the last repair kept. Large
// frames make some kills land inside a write, so torn tails occur too.
TEST_F(AppendLog, KilledWriterLeavesAVerifiablePrefixAfterRepair) {
    SigningKey key = key_of(9);
    auto path = dir / "rooms" / room / "logs" / (key.node_id() + ".log");
    // A fixed seed makes the sleep pattern repeat from run to run.
    std::srand(12345);
    uint64_t kept = 0;
    int torn = 0;
    // 2 MiB of filler from which the large records take a prefix.
    const std::string big_hash(2u << 20, 'h');
    // Many rounds, but within a bounded time on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    int rounds = 0;
    // There are at least 12 rounds and at most 80; rounds after the twelfth run only while the
    // deadline has not passed.
    for (int round = 0; round < 80 && (round < 12 || std::chrono::steady_clock::now() < deadline); ++round) {
        ++rounds;
        // Deleting the file resets `kept`, so the next child starts writing at offset 0.
        if (kept > (8u << 20)) {  // keep the file (and the test) small
            std::filesystem::remove(path);
            kept = 0;
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint64_t i = 0;; ++i) {
                bool big = i % 3 == 1;
                // Every third record is 512 KiB plus up to 1 MiB; the others are 20 to 419 bytes.
                size_t len = big ? (512u << 10) + (i * 7919) % (1u << 20) : 20 + (i * 31) % 400;
                Json r = make_seg_record("1700000000", "v", i + 1, "s", static_cast<int64_t>(i), 1, len,
                                         std::string_view(big_hash).substr(0, len));
                // Every fifth append uses LogSync::data, mixing synced and unsynced writes.
                auto done = append_room_log_record(path, key, room, r, (i % 5 == 0) ? LogSync::data : LogSync::none);
                // Exit 2 on failure, so the parent sees a normal exit rather than a kill and the
                // test fails.
                if (!done.ok()) _exit(2);
            }
        }
        // Forking under the sanitizers takes a while: wait for the child's first frame, then let it run.
        uint64_t start = log_file_length(path);
        // Waits up to about one second (5000 × 200 µs) for the child's first growth.
        for (int i = 0; i < 5000 && log_file_length(path) == start; ++i) ::usleep(200);
        ::usleep(static_cast<useconds_t>(std::rand() % 8000));
        if (round % 2 == 1) {
            // Half the kills come the moment the file grows, which is often inside a large write.
            uint64_t seen = log_file_length(path);
            // A busy wait of up to 2 million checks for the next growth, so the kill follows it at
            // once.
            for (int i = 0; i < 2000000 && log_file_length(path) == seen; ++i) {
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself: " << status;

        uint64_t size_before = log_file_length(path);
        // Every third round repairs from 0, which checks the whole file. The other rounds repair
        // from the last kept length, which must be a boundary.
        LogRepair r = repair_log_tail(path, round % 3 == 0 ? 0 : kept);
        EXPECT_TRUE(r.from_was_boundary);
        if (r.length < size_before) ++torn;
        ASSERT_EQ(log_file_length(path), r.length);
        // Repair never cuts into frames an earlier round kept.
        ASSERT_GE(r.length, kept);
        // The frames before `kept` were checked in earlier rounds; check what this round added.
        auto fresh = file_bytes(path, kept);
        // Only the new bytes are checked; they are verified with base `kept`, since their
        // signatures bind those file offsets.
        ASSERT_EQ(verify_log_frames(fresh, kept, room, key.public_key()), r.length - kept) << "round " << round;
        kept = r.length;
    }
    auto whole = file_bytes(path);
    // A final check of the whole file from offset 0.
    EXPECT_EQ(verify_log_frames(whole, 0, room, key.public_key()), whole.size());
    // Informative: how often a kill left a torn frame to cut.
    RecordProperty("torn_tails", torn);
    std::printf("torn tails cut: %d of %d kills\n", torn, rounds);
}

}  // namespace
}  // namespace qvn::test
