// Room log figures: appending typical records, verifying the log as a peer would, and the cost of
// bare Ed25519 verifies of the same frames for comparison.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "roomlog/log.hpp"
#include "roomlog/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

qvn::Json typical_record(uint64_t i) {
    int64_t t = 1'790'000'000'000'000 + static_cast<int64_t>(i) * 2'000'000;
    switch (i % 10) {
        case 0:
            return qvn::make_event_record(t, "note", "push b after the second rotate #macro", qvn::Json{{"t_us", t}},
                                          nullptr, qvn::Json::array({"macro"}));
        case 1:
            return qvn::make_job_record("progress", "apex_fights@1.2.0/0123456789ab/1790000000000000-v-00012", t, t,
                                        qvn::Json{{"progress", 0.4}});
        default: {
            qvn::Json r = qvn::make_seg_record("1790000000000000", i % 2 ? "v" : "m", i, "2026-10-19 21-30-00", t,
                                               2'000'000, 1'048'576 + i,
                                               "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
            qvn::Json lus = qvn::Json::array();
            for (int k = 0; k < 20; ++k) lus.push_back(-23 - (k + static_cast<int>(i)) % 9);
            r["lus"] = lus;
            return r;
        }
    }
}

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    const std::string room = "1a2b3c4d";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-bench-roomlog-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    std::filesystem::path dir = tmpl;
    qvn::SigningKey key = qvn::SigningKey::generate();
    auto path = dir / "rooms" / room / "logs" / (key.node_id() + ".log");

    std::vector<qvn::Json> records;
    records.reserve(count);
    for (uint64_t i = 0; i < count; ++i) records.push_back(typical_record(i));

    auto t0 = Clock::now();
    for (const auto& r : records) {
        auto done = qvn::append_room_log_record(path, key, room, r, qvn::LogSync::none);
        if (!done) {
            std::fprintf(stderr, "append failed: %s\n", done.error().c_str());
            return 1;
        }
    }
    double append_s = seconds_since(t0);

    // With the flush this PC's own log gets (fewer records: each waits for the disk).
    const uint64_t synced = std::min<uint64_t>(count, 2'000);
    auto synced_path = dir / "synced.log";
    t0 = Clock::now();
    for (uint64_t i = 0; i < synced; ++i) {
        if (!qvn::append_room_log_record(synced_path, key, room, records[i], qvn::LogSync::data)) return 1;
    }
    double synced_s = seconds_since(t0);

    // As a peer: the whole file, then every frame checked and verified.
    t0 = Clock::now();
    std::vector<uint8_t> bytes = read_all(path);
    uint64_t valid = qvn::verify_log_frames(bytes, 0, room, key.public_key());
    double verify_s = seconds_since(t0);
    if (valid != bytes.size()) {
        std::fprintf(stderr, "verify stopped at %llu of %zu\n", static_cast<unsigned long long>(valid), bytes.size());
        return 1;
    }

    t0 = Clock::now();
    qvn::LogFrames read = qvn::read_log_frames(path, 0);
    double read_s = seconds_since(t0);

    // Bare signatures: the same signed messages, prepared beforehand.
    std::vector<std::vector<uint8_t>> messages;
    std::vector<const uint8_t*> sigs;
    messages.reserve(count);
    for (uint64_t pos = 0; pos < bytes.size();) {
        uint32_t len = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | uint32_t(bytes[pos + 3]) << 24;
        std::string_view text(reinterpret_cast<const char*>(bytes.data() + pos + 72), len - 64);
        messages.push_back(qvn::log_signed_message(room, pos, text));
        sigs.push_back(bytes.data() + pos + 8);
        pos += 8 + len;
    }
    t0 = Clock::now();
    size_t good = 0;
    for (size_t i = 0; i < messages.size(); ++i)
        good += crypto_sign_verify_detached(sigs[i], messages[i].data(), messages[i].size(), key.public_key().data()) == 0;
    double bare_s = seconds_since(t0);
    if (good != count) return 1;

    std::printf("records: %llu, log bytes: %zu (%.0f bytes per frame)\n", static_cast<unsigned long long>(count),
                bytes.size(), double(bytes.size()) / double(count));
    std::printf("append (no flush):        %10.0f records/s\n", double(count) / append_s);
    std::printf("append (fdatasync each):  %10.0f records/s\n", double(synced) / synced_s);
    std::printf("verify_log_frames:        %10.0f records/s\n", double(count) / verify_s);
    std::printf("read_log_frames:          %10.0f records/s (%zu records)\n", double(count) / read_s,
                read.records.size());
    std::printf("bare Ed25519 verify:      %10.0f signatures/s\n", double(count) / bare_s);
    std::printf("verify / bare signatures: %10.3f (target at most 1.25)\n", verify_s / bare_s);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
