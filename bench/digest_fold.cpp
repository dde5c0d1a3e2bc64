// Digest figures: folding a 100,000-record log of a realistic mix against only parsing the same
// records' JSON (target: fold / parse <= 2), and loading a saved digest file against a full fold.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// About 70 % pieces, 15 % notes (with some edits), the rest recordings, profiles and names.
qvn::Json typical_record(uint64_t i) {
    // Records are spaced 2,000,000 apart in t, the same span each piece is given; the set changes
    // every 5000 records and cycles through 50 values.
    int64_t t = 1'790'000'000'000'000 + static_cast<int64_t>(i) * 2'000'000;
    std::string set = "2026-10-19 21-" + std::to_string(10 + (i / 5000) % 50) + "-00";
    // By i % 20: 0 starts a recording, 1 and 2 are notes, 3 edits a note, 4 is a name or profile,
    // and 5 to 19 (15 of 20) are pieces, except one record in 1000 that ends the recording.
    switch (i % 20) {
        case 0: return qvn::make_rec_record("room", set, t, "me", false, std::nullopt, qvn::Json::object());
        case 1:
        case 2:
            return qvn::make_event_record(int64_t(i), "note", "push b after the second rotate #macro",
                                          qvn::Json{{"t_us", t}, {"set", set}}, nullptr, qvn::Json::array({"macro"}));
        // The edit targets record i - 2, which is always a note: for i = 23 it is record 21, made
        // by case 1.
        case 3: return qvn::make_event_edit_record(int64_t(i - 2), "push a #macro", qvn::Json::array({"macro"}), nullptr, t);
        case 4:
            // One case-4 record in ten (i % 200 == 4) is a profile; the rest are room names.
            if (i % 200 == 4) return qvn::Json{{"k", "profile"}, {"color", int(i % 8)}, {"avatar", "red-fox"}, {"t_us", t}};
            return qvn::make_room_name_record("Team " + std::to_string(i % 7), t);
        case 5:
            if (i % 1000 == 5) return qvn::make_rec_end_record("room", set, true, t);
            [[fallthrough]];
        default: {
            qvn::Json r = qvn::make_seg_record("1790000000000000", i % 2 ? "v" : "m", i, set, t, 2'000'000,
                                               1'048'576 + i,
                                               "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
            qvn::Json lus = qvn::Json::array();
            // Twenty values between -23 and -31, shifted by i.
            for (int k = 0; k < 20; ++k) lus.push_back(-23 - (k + static_cast<int>(i)) % 9);
            r["lus"] = lus;
            return r;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 records.
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    std::string tmpl = (fs::temp_directory_path() / "qvn-bench-digest-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so `tmpl` then holds the new folder's name.
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    fs::path log = dir / "rooms" / "room" / "logs" / "member.log";
    fs::create_directories(log.parent_path());

    auto key = qvn::SigningKey::generate();
    std::vector<std::string> texts;
    texts.reserve(n);
    {
        // Each text is kept for the parse-only timing; each frame is given the stream's current
        // position as its offset, and the stream closes at the block's end, so the log is complete
        // before it is loaded.
        std::ofstream out(log, std::ios::binary);
        for (uint64_t i = 0; i < n; ++i) {
            qvn::Json record = typical_record(i);
            texts.push_back(qvn::to_json_text(record));
            auto frame = qvn::room_log_frame_text(key, "room", uint64_t(out.tellp()), texts.back());
            out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        }
    }

    // Parse only.
    std::vector<qvn::Json> records;
    records.reserve(n);
    auto t0 = Clock::now();
    for (const auto& text : texts) records.push_back(*qvn::parse_json(text));
    double parse_s = seconds_since(t0);

    // Fold only, the parsed records.
    qvn::Digest digest = qvn::new_digest();
    t0 = Clock::now();
    for (const auto& r : records) qvn::fold_record(digest, r);
    double fold_s = seconds_since(t0);

    // A full load: read the frames from the log, parse and fold them.
    qvn::DigestCache cache;
    t0 = Clock::now();
    auto full = qvn::load_digest(cache, log);
    double full_s = seconds_since(t0);

    t0 = Clock::now();
    if (!qvn::write_digest(log, *full)) return 1;
    double write_s = seconds_since(t0);

    // A restart: the saved digest file instead of the log.
    qvn::DigestCache restarted;
    // A second, empty cache, so nothing from the first load is reused in memory.
    t0 = Clock::now();
    auto loaded = qvn::load_digest(restarted, log);
    double load_s = seconds_since(t0);

    std::printf("records                     %llu (log %.1f MB, digest file %.1f MB)\n", (unsigned long long)n,
                double(fs::file_size(log)) / 1e6, double(fs::file_size(*qvn::digest_path(log))) / 1e6);
    std::printf("parse JSON only             %.3f s  %.0f records/s\n", parse_s, double(n) / parse_s);
    std::printf("fold only                   %.3f s  %.0f records/s\n", fold_s, double(n) / fold_s);
    std::printf("fold / parse                %.2f (target <= 2)\n", fold_s / parse_s);
    std::printf("full load from the log      %.3f s  %.0f records/s\n", full_s, double(n) / full_s);
    std::printf("write the digest file       %.3f s\n", write_s);
    std::printf("load from the digest file   %.3f s  (%.1f%% of a full fold)\n", load_s, 100.0 * load_s / full_s);
    // Only the count and bytes of the two digests are compared.
    std::printf("same digest after reload    %s\n", loaded->count == full->count && loaded->bytes == full->bytes ? "yes" : "NO");

    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing.
    fs::remove_all(dir, ec);
    return 0;
}
