// Digest files and the digest cache: loading, catching up, damaged and stale files, limited
// digests, saving only what changed, determinism across chunked folds, concurrent readers.

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "log_fixture.hpp"
#include "roomlog/digest.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::write_bytes;

// Tests load_digest against a signed room log at rooms/r1/logs/<node id>.log in a temp folder,
// with its digest file in the sibling digests folder. load_digest folds a log into a cached digest
// and catches up on later appends. digests_to_save lists the full digests not yet saved, and
// note_digest_saved marks one as saved only after a successful write, which the save helper does
// in order. canonical parses a digest's JSON and prints it again, so two digests can be compared
// as text whatever their key order.
std::string canonical(const Digest& d) { return to_json_text(*parse_json(digest_json_text(d))); }

// A mixed, deterministic stream of records of every kind, with many ties and repeats.
std::vector<Json> generate_records(size_t n, uint32_t seed) {
    // A fixed seed gives the same records on every run. pick(k) returns a value from 0 to k-1.
    std::mt19937 rng(seed);
    auto pick = [&](int k) { return int(rng() % uint32_t(k)); };
    const char* sets[] = {"2026-01-01 10-00-00", "2026-01-02 10-00-00", "b", "../x"};
    std::vector<Json> out;
    int64_t id = 1000;
    for (size_t i = 0; i < n; ++i) {
        std::string set = sets[pick(4)];
        // Times fall between 100 and 149, and several kinds use 100 to 102, so many records tie on
        // time.
        int64_t t = 100 + pick(50);
        Json r;
        // There are 16 branches, and cases 2 and 3 both make a "seg", so segments come twice as
        // often as other kinds.
        switch (pick(16)) {
            case 0: r = {{"k", "rec"}, {"set", set}, {"start_us", t}, {"of", sets[pick(4)]}}; break;
            case 1: r = {{"k", "rec_end"}, {"set", set}, {"stop", pick(2) == 0}, {"t_us", t}}; break;
            case 2:
            case 3:
                r = {{"k", "seg"},          {"set", set},          {"capture", std::to_string(1 + pick(2))},
                     {"series", pick(2) ? "v" : "m"}, {"n", 1 + pick(40)}, {"t_us", t},
                     {"d_us", pick(10)},    {"size", pick(1000)},  {"sha256", "h"},
                     {"lus", Json::array({-80 + pick(90), -20 + pick(10)})}};
                break;
            case 4: r = {{"k", "event"}, {"id", id++}, {"t_us", t}, {"kind", "note"}, {"text", "n #t"}}; break;
            case 5:
                r = {{"k", pick(3) == 0 ? "event_del" : (pick(2) ? "event_restore" : "event_edit")},
                     {"id", 1000 + pick(int(id - 999))},
                     {"text", "edit #x"}};
                break;
            case 6:
                r = {{"k", "job"}, {"job", std::string("e") + char('a' + pick(2)) + "@1/abc/f" + std::to_string(pick(2))},
                     {"state", std::vector<const char*>{"claim", "progress", "done", "fail", "stop", "retry"}[pick(6)]},
                     {"run", pick(3)}, {"t_us", t}, {"progress", pick(11) / 10.0}};
                break;
            case 7: r = {{"k", "room_name"}, {"name", std::string(1, char('a' + pick(3)))}, {"t_us", 100 + pick(3)}}; break;
            case 8: r = {{"k", "plugin"}, {"plugin", pick(2) ? "x" : "y"}, {"on", pick(2) == 0}, {"t_us", 100 + pick(3)}}; break;
            case 9: r = {{"k", "want"}, {"set", set}, {"on", pick(2) == 0}, {"t_us", 100 + pick(3)}}; break;
            // Only about half of the layout records carry a time.
            case 10: r = {{"k", "layout"}, {"set", set}, {"layout", pick(5)}}; if (pick(2)) r["t_us"] = t; break;
            case 11: r = {{"k", "party"}, {"set", set}, {"shared", {{"a", pick(3)}}}, {"t_us", t}}; break;
            case 12: r = {{"k", "cap"}, {"capture", std::to_string(1 + pick(2))}, {std::string(1, char('a' + pick(4))), pick(9)}}; break;
            case 13: r = {{"k", "remove"}, {"member", "m"}, {"t_us", t}}; break;
            case 14: r = {{"k", pick(2) ? "set_del" : "ai_del"}, {"set", set}, {"t_us", t}}; break;
            default: r = {{"k", "profile"}, {"color", pick(10)}}; break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

class DigestFiles : public test::TempDir {
protected:
    void SetUp() override {
        test::TempDir::SetUp();
        // The base SetUp must run first, since it provides dir.
        log = dir / "rooms" / "r1" / "logs" / (key.node_id() + ".log");
    }
    void append(const Json& record) {
        ASSERT_TRUE(append_room_log_record(log, key, "r1", record, LogSync::none));
    }
    void append_names(int n, int from = 0) {
        // t_us equals the index, so each later name has a later time. After n names, the name
        // field holds "n" plus (from + n - 1).
        for (int i = 0; i < n; ++i) append(Json{{"k", "room_name"}, {"name", "n" + std::to_string(from + i)}, {"t_us", from + i}});
    }
    void save(DigestCache& cache) {
        // The write comes before the note. A failed write leaves the digest listed for another
        // try.
        for (const auto& [path, digest] : digests_to_save(cache)) {
            ASSERT_TRUE(write_digest(path, *digest));
            note_digest_saved(cache, path, digest->bytes);
        }
    }
    std::string digest_file() {
        auto b = file_bytes(*digest_path(log));
        return {b.begin(), b.end()};
    }

    SigningKey key = test::key_of(7);
    fs::path log;
};

TEST_F(DigestFiles, FirstLoadFoldsTheLogAndTheSavedFileSparesTheNext) {
    append_names(5);
    DigestCache cache;
    auto d = load_digest(cache, log);
    EXPECT_EQ(d->count, 5u);
    // A digest's bytes equal the log size once the whole log has been folded.
    EXPECT_EQ(d->bytes, fs::file_size(log));
    save(cache);
    std::string text = digest_file();
    EXPECT_EQ(text.substr(0, text.find('\n')).find("{\"format\":1,\"bytes\":" + std::to_string(d->bytes) + ",\"last\":"),
              0u);
    EXPECT_EQ(read_digest_head(log), d->bytes);
    EXPECT_TRUE(digests_to_save(cache).empty());  // nothing new: no second write

    // Break the first frame: a full fold would stop there, so a count of 5 shows the file was used.
    auto bytes = file_bytes(log);
    bytes[8 + 64 + 2] ^= 1;
    write_bytes(log, bytes);
    DigestCache fresh;
    auto again = load_digest(fresh, log);
    EXPECT_EQ(again->count, 5u);
    EXPECT_EQ(canonical(*again), canonical(*d));
    // The digest came from the file, so there is nothing new to save.
    EXPECT_TRUE(digests_to_save(fresh).empty());
}

TEST_F(DigestFiles, CatchUpFoldsOnlyNewFramesAndKeepsReadersVersions) {
    append_names(3);
    DigestCache cache;
    auto first = load_digest(cache, log);
    // With no new frames, load_digest returns the same shared pointer.
    EXPECT_EQ(load_digest(cache, log), first);  // nothing new: the same shared digest
    append_names(2, 3);
    auto second = load_digest(cache, log);
    // first still reads 3 after catch-up: the fold makes a new digest rather than changing the one
    // already handed out.
    EXPECT_EQ(first->count, 3u);
    EXPECT_EQ(first->name->second, "n2");
    EXPECT_EQ(second->count, 5u);
    EXPECT_EQ(second->name->second, "n4");
    EXPECT_EQ(second->bytes, fs::file_size(log));
}

TEST_F(DigestFiles, DamagedOrStaleFilesAreRebuiltFromTheLog) {
    append_names(4);
    {
        DigestCache cache;
        (void)load_digest(cache, log);
        save(cache);
    }
    const std::string good = digest_file();
    const std::string head = good.substr(0, good.find('\n'));
    const std::string body = good.substr(good.find('\n') + 1);
    // The count is raised to 99 (a 9-character match becomes "count":99). A load that trusts the
    // file gives 99, while a refold of the log gives 4.
    auto with_count = [&](std::string b) {
        size_t at = b.find("\"count\":4");
        return b.replace(at, 9, "\"count\":99");
    };
    uint64_t bytes = fs::file_size(log);
    struct Case {
        std::string name, text;
        bool trusted;
        bool head_trusted;  // the start-up repair reads the head line alone
    };
    // "damaged digest" keeps a good head line but truncates the body to 50 characters, so only the
    // head-only check accepts it.
    std::vector<Case> cases = {
        {"good", head + "\n" + with_count(body), true, true},
        {"trailing white space", head + "\n" + with_count(body) + " \n", true, true},
        {"no line feed", head + with_count(body), false, false},
        {"format 2", "{\"format\":2" + head.substr(head.find(',')) + "\n" + with_count(body), false, false},
        {"damaged digest", head + "\n" + with_count(body).substr(0, 50), false, true},
        {"bytes differ", "{\"format\":1,\"bytes\":" + std::to_string(bytes - 1) + head.substr(head.find(",\"last\"")) +
             "\n" + with_count(body), false, false},
        {"no frame mark", "{\"format\":1,\"bytes\":" + std::to_string(bytes) + "}\n" + with_count(body), false, false},
        {"wrong crc", head.substr(0, head.find(",\"crc\":")) + ",\"crc\":1}\n" + with_count(body), false, false},
        {"bytes as float", "{\"format\":1,\"bytes\":4.0}\n" + with_count(body), false, false},
    };
    for (const auto& c : cases) {
        write_bytes(*digest_path(log), test::bytes_of(c.text));
        DigestCache cache;
        EXPECT_EQ(load_digest(cache, log)->count, c.trusted ? 99u : 4u) << c.name;
        EXPECT_EQ(read_digest_head(log).has_value(), c.head_trusted) << c.name;
    }
}

TEST_F(DigestFiles, ADigestFileThatOutlivedItsLogIsNotTrusted) {
    append_names(3);
    {
        DigestCache cache;
        (void)load_digest(cache, log);
        save(cache);
    }
    uint64_t old_bytes = *read_digest_head(log);
    // The log starts again with other, longer records: the old count is no frame boundary.
    fs::remove(log);
    for (int i = 0; i < 3; ++i) append(Json{{"k", "room_name"}, {"name", "a much longer name " + std::to_string(i)}, {"t_us", 50 + i}});
    ASSERT_GT(fs::file_size(log), old_bytes);
    // The head is rejected because the old byte count no longer matches this log.
    EXPECT_FALSE(read_digest_head(log));
    // The start-up repair then walks from 0 and keeps every good frame.
    auto before = fs::file_size(log);
    // Because the head is rejected, repair starts at 0. The size staying the same shows that no
    // good frame was cut.
    repair_log_tail(log, read_digest_head(log).value_or(0));
    EXPECT_EQ(fs::file_size(log), before);
    DigestCache cache;
    auto d = load_digest(cache, log);
    EXPECT_EQ(d->count, 3u);
    EXPECT_EQ(d->name->second, "a much longer name 2");
}

TEST_F(DigestFiles, AShorterLogRebuildsTheDigest) {
    append_names(4);
    DigestCache cache;
    EXPECT_EQ(load_digest(cache, log)->count, 4u);
    fs::remove(log);
    append_names(2, 10);
    // The log is shorter than the cached bytes, so the same cache refolds from the start: names
    // n10 and n11, count 2.
    auto d = load_digest(cache, log);
    EXPECT_EQ(d->count, 2u);
    EXPECT_EQ(d->name->second, "n11");
}

TEST_F(DigestFiles, ARecordNestedTooDeeplyStaysInTheLogAndFoldsAsNothing) {
    append_names(1);
    // Validly signed and valid JSON; read, it would win the name with its later time.
    std::string deep = R"({"k":"room_name","name":"deep","t_us":999999,"x":)" + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}";
    const uint64_t at = fs::file_size(log);
    // The frame is signed for offset at, the current end of the file.
    ASSERT_TRUE(append_log_bytes(log, room_log_frame_text(key, "r1", at, deep)));
    append_names(1, 1);
    const auto bytes = file_bytes(log);

    // Signatures check over the whole file, including the deep frame.
    EXPECT_EQ(verify_log_frames(bytes, 0, "r1", key.public_key()), bytes.size());
    LogFrames frames = read_log_frames(log, 0);
    ASSERT_EQ(frames.records.size(), 3u);
    // The deep record reads as null, and its offset is recorded in too_deep.
    EXPECT_TRUE(frames.records[1].is_null());
    EXPECT_EQ(frames.too_deep, std::vector<uint64_t>{at});
    EXPECT_EQ(frames.bytes, bytes.size());
    EXPECT_EQ(repair_log_tail(log, 0).length, bytes.size());
    EXPECT_EQ(file_bytes(log), bytes);

    DigestCache cache;
    auto d = load_digest(cache, log);
    // The deep record counts toward the 3 but does not change the name, despite its later time.
    EXPECT_EQ(d->count, 3u);
    EXPECT_EQ(d->bytes, bytes.size());
    EXPECT_EQ(d->name->second, "n1");
    save(cache);
    DigestCache restarted;
    // Loading from the saved file after a restart must match the fold of the log.
    EXPECT_EQ(canonical(*load_digest(restarted, log)), canonical(*d));
}

TEST_F(DigestFiles, LimitedDigests) {
    append_names(6);
    DigestCache cache;
    EXPECT_EQ(load_digest(cache, log, 6)->count, 6u);
    // A limit above the record count gives the same shared digest as no limit.
    EXPECT_EQ(load_digest(cache, log, 60), load_digest(cache, log));
    auto four = load_digest(cache, log, 4);
    EXPECT_EQ(four->count, 4u);
    // A limit of 4 folds only the first four records, so the name is n3.
    EXPECT_EQ(four->name->second, "n3");
    auto two = load_digest(cache, log, 2);
    EXPECT_EQ(two->count, 2u);
    EXPECT_EQ(two->name->second, "n1");
    EXPECT_EQ(load_digest(cache, log, 5)->count, 5u);
    // Only full digests are written.
    auto listed = digests_to_save(cache);
    // Of the loads above, only the 6-record one is a full digest.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second->count, 6u);
}

TEST_F(DigestFiles, AFailedWriteIsTriedAgain) {
    append_names(2);
    DigestCache cache;
    (void)load_digest(cache, log);
    // A file where the digests folder belongs makes the write fail.
    write_bytes(dir / "rooms" / "r1" / "digests", test::bytes_of("x"));
    auto listed = digests_to_save(cache);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(write_digest(listed[0].first, *listed[0].second));
    // Because note_digest_saved was never called, the digest stays listed.
    EXPECT_EQ(digests_to_save(cache).size(), 1u);  // not counted as saved
    fs::remove(dir / "rooms" / "r1" / "digests");
    save(cache);
    EXPECT_TRUE(digests_to_save(cache).empty());
    // After a successful save, the head records the full log size.
    EXPECT_EQ(read_digest_head(log), fs::file_size(log));
}

TEST_F(DigestFiles, ALogWithoutTwoParentFoldersHasNoDigestFile) {
    fs::path bare = "lonely.log";
    // Without the two parent folders no digest path exists, yet load_digest still returns an empty
    // digest.
    EXPECT_FALSE(digest_path(bare));
    EXPECT_FALSE(read_digest_head(bare));
    EXPECT_FALSE(write_digest(bare, new_digest()));
    DigestCache cache;
    EXPECT_EQ(load_digest(cache, bare)->count, 0u);
    EXPECT_EQ(digest_path(log), dir / "rooms" / "r1" / "digests" / (key.node_id() + ".json"));
    // A folder where the log belongs reads as an empty log.
    fs::create_directories(log);
    EXPECT_EQ(load_digest(cache, log)->count, 0u);
}

TEST_F(DigestFiles, FoldingIsTheSameInOneGoInChunksAndAcrossSavedFiles) {
    auto records = generate_records(3000, 42);
    Digest one_go = new_digest();
    for (const auto& r : records) fold_record(one_go, r);

    std::mt19937 rng(7);
    auto cache = std::make_unique<DigestCache>();
    size_t at = 0;
    int round = 0;
    while (at < records.size()) {
        // Chunk sizes run from 1 to 200, drawn from a seeded generator.
        size_t chunk = std::min(records.size() - at, size_t(1 + rng() % 200));
        for (size_t i = 0; i < chunk; ++i) append(records[at + i]);
        at += chunk;
        (void)load_digest(*cache, log);
        if (++round % 3 == 0) {  // restart: save, then load from the file in a fresh cache
            save(*cache);
            cache = std::make_unique<DigestCache>();
        }
    }
    auto chunked = load_digest(*cache, log);
    EXPECT_EQ(chunked->count, records.size());
    EXPECT_EQ(chunked->bytes, fs::file_size(log));
    // one_go was built with fold_record and never read a log, so its byte count is copied in
    // before comparing.
    one_go.bytes = chunked->bytes;
    EXPECT_EQ(canonical(*chunked), canonical(one_go));
    // And a write and read of the whole thing gives the same text again.
    auto back = digest_from_json_text(digest_json_text(*chunked));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(canonical(*back), canonical(one_go));
}

TEST_F(DigestFiles, ManyReadersWhileTheLogGrows) {
    append_names(1);
    std::mutex lock;      // the digest cache's lock
    std::mutex log_lock;  // the room-log lock: appends race with the readers' folds
    DigestCache cache;
    auto room_digest = [&] {
        std::lock_guard guard(lock);
        return load_digest(cache, log);
    };
    constexpr int total = 300;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                auto d = room_digest();
                // Read the whole digest without the lock, as callers do.
                std::string text = digest_json_text(*d);
                // The name record with t_us i has the latest time among the first i+1 records, so
                // a digest of count c must name "n" plus (c - 1). count must never go backwards
                // between reads.
                if (d->count < last || text.empty() || !d->name || d->name->second != "n" + std::to_string(d->count - 1)) {
                    failures.fetch_add(1);
                }
                last = d->count;
            }
        });
    }
    // n0 was appended before the readers started, so the loop continues from n1.
    for (int i = 1; i < total; ++i) {
        std::lock_guard guard(log_lock);
        append(Json{{"k", "room_name"}, {"name", "n" + std::to_string(i)}, {"t_us", i}});
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The total of 300 is n0 plus 299 appends from the loop.
    EXPECT_EQ(room_digest()->count, uint64_t(total));
}

}  // namespace
}  // namespace qvn
