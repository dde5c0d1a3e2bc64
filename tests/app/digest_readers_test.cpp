// The App's digest cache under many threads at once, as the window, the API and the sync loops use
// it: readers fold and read while this PC appends, a reader of only the first records, the digest
// files saved, and the room's entries forgotten meanwhile.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view room = "ab12cd34";

Json name_record(int i) { return Json{{"k", "room_name"}, {"name", "n" + std::to_string(i)}, {"t_us", i}}; }

// A digest whose newest name is its last folded record, as every record here is a name.
bool consistent(const Digest& d) {
    return d.count > 0 && d.name && d.name->second == "n" + std::to_string(d.count - 1) &&
           !digest_json_text(d).empty();
}

TEST(DigestReaders, ReadersSaversAndAppendsAtOnce) {
    test::TempDir dir("qvn-digest-readers");
    App app(SigningKey::generate());
    app.data_dir = dir.path;
    const fs::path log = *room_log_path(app, room, own_id_text(app));
    ASSERT_TRUE(append_room_record(app, room, name_record(0)));

    constexpr int total = 200, limit = 5;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                auto d = room_digest(app, log);
                // Read the whole digest without the lock, as callers do.
                if (!consistent(*d) || d->count < last) failures.fetch_add(1);
                last = d->count;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            auto d = room_digest(app, log, limit);
            if (!consistent(*d) || d->count > uint64_t(limit)) failures.fetch_add(1);
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            save_read_logs(app);
            auto head = read_digest_head(log);
            if (head && *head > log_file_length(log)) failures.fetch_add(1);
        }
    });
    threads.emplace_back([&] {
        // Readers that come after a forget start again from the saved file.
        while (!done.load()) {
            forget_room_digests(app, room);
            std::this_thread::yield();
        }
    });
    for (int i = 1; i < total; ++i) ASSERT_TRUE(append_room_record(app, room, name_record(i)));
    done.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto last = room_digest(app, log);
    EXPECT_EQ(last->count, uint64_t(total));
    EXPECT_EQ(last->bytes, log_file_length(log));
}

}  // namespace
}  // namespace qvn
