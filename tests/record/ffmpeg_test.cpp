/*
 * Tests the download and lookup of the ffmpeg executable against a local HTTP server. A helper
 * server runs on its own thread on the loopback address, and its zips are built in memory with
 * libzip. Each download is expected to match a libsodium SHA-256 hex digest and a byte size. The
 * cases cover wrong size, wrong checksum, a missing executable, a missing file, servers that never
 * finish, refused sources, the order in which locations are searched, and the schedule of retry
 * pauses.
 */
#include "record/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <sodium.h>
#include <zip.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "temp_dir.hpp"

namespace qvn {
namespace {
namespace fs = std::filesystem;

// How a file is served: its bytes once with their length, or a misbehaving server.
struct Serving {
    // Chooses what serve() writes after the status line, and whether a Content-Length header is
    // sent at all.
    enum class Kind {
        plain,      // the bytes with their Content-Length
        // The byte sent is bytes[i % size], so the body wraps around and only ends when the client
        // closes or the server stops.
        trickle,    // the announced Content-Length, then one byte every 100 ms, for ever
        endless,    // no Content-Length, the bytes again and again until the client goes
        // The header takes its value from `announced` rather than from bytes.size(); the body is
        // still the whole of `bytes`.
        announced,  // a Content-Length of `announced`, then that many bytes
    };
    std::string bytes;
    Kind kind = Kind::plain;
    // Read only for Kind::announced.
    uint64_t announced = 0;
};

// A one-request-at-a-time HTTP/1.0 server on 127.0.0.1 answering GET of the files it holds.
class TinyHttpServer {
public:
    // start() runs inside the constructor, so the port is bound and the thread is serving before
    // url() is first called.
    explicit TinyHttpServer(std::map<std::string, Serving> files) : files_(std::move(files)) { start(); }
    // Each plain string becomes a Kind::plain Serving.
    explicit TinyHttpServer(const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files) files_[name] = Serving{bytes};
        start();
    }
    // Setting stop_ ends run() within one 20 ms poll and ends any send loop. The join comes before
    // close so the thread never polls a closed descriptor.
    ~TinyHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // run() matches only the part after the last '/', so the "/release/" prefix takes no part in
    // choosing a file.
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/release/" + name;
    }

private:
    // addr.sin_port is left at zero, so the kernel picks a free port. getsockname then reads back
    // the port that was chosen.
    void start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, so run() sees fd_ and files_ already set.
        thread_ = std::thread([this] { run(); });
    }

    // False once the client is gone or the server stops.
    bool send(int c, std::string_view bytes) {
        size_t sent = 0;
        while (sent < bytes.size() && !stop_) {
            // MSG_NOSIGNAL makes a closed client show up as a failed send instead of a SIGPIPE.
            ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        // This returns false after a complete send during shutdown too, which lets the trickle and
        // endless loops end.
        return !stop_;
    }

    void serve(int c, const Serving& file) {
        using Kind = Serving::Kind;
        // For announced.zip the header says 2 * good.size(), which is exactly the length of good +
        // good.
        const uint64_t length = file.kind == Kind::announced ? file.announced : file.bytes.size();
        std::string head = "HTTP/1.0 200 OK\r\n";
        // Without a length the client cannot tell when the body ends, so only closing the
        // connection ends it.
        if (file.kind != Kind::endless) head += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!send(c, head + "\r\n")) return;
        switch (file.kind) {
            case Kind::plain:
            case Kind::announced:
                send(c, file.bytes);
                break;
            case Kind::trickle:
                // With one byte every 100 ms the rate is 10 bytes a second. The 1 MiB body would
                // take over a day, yet the stream never goes quiet for long.
                for (size_t i = 0; send(c, file.bytes.substr(i % file.bytes.size(), 1)); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            case Kind::endless:
                while (send(c, file.bytes)) {
                }
                break;
        }
    }

    // Connections are served one at a time. The 20 ms poll timeout keeps stop_ checked even when
    // no client comes.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[1024];
            // Reads only up to the end of the headers; any request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            // For "GET /release/good.zip HTTP/1.0" the path is the text between offset 4 and the
            // next space, "/release/good.zip".
            std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
            // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is
            // used.
            auto it = files_.find(path.substr(path.rfind('/') + 1));
            if (request.starts_with("GET ") && it != files_.end())
                serve(c, it->second);
            else
                send(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            ::close(c);
        }
    }

    std::map<std::string, Serving> files_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor writes it on the test's thread while run() and send() read it
    // on the server thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A zip holding the given entries, made with libzip in memory.
std::string make_zip(const std::map<std::string, std::string>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    // The archive is written into an empty growable buffer source.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    // The extra reference keeps the buffer alive after zip_close releases the archive, so the
    // bytes can be read back.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    for (const auto& [name, bytes] : entries) {
        // With freep 0 the source points into `entries` without taking ownership. zip_close reads
        // it while `entries` is still in scope.
        zip_source_t* src = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(archive);
    // The size is found by seeking to the end, then the read starts again from the start.
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    std::string out(static_cast<size_t>(size), '\0');
    zip_source_read(target, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(target);
    zip_source_free(target);
    return out;
}

// Gives the hex digest that each FfmpegDownloadSource is expected to match.
std::string sha256_of(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_encode(std::span<const uint8_t>(d, sizeof d));
}

// Body of the fake ffmpeg. The test later checks these exact bytes and the executable bit.
const std::string program = "#!/bin/sh\necho fake ffmpeg\n";

// All cases share one directory and one failure counter, in order. "good" runs last, so the file
// left at the end comes from it.
TEST(FfmpegDownload, FixtureZips) {
    const std::string good = make_zip({{"ffmpeg-8.1/bin/ffprobe", "probe"}, {"ffmpeg-8.1/bin/ffmpeg", program}});
    // Holds only a directory entry where the executable would be.
    const std::string no_program = make_zip({{"ffmpeg-8.1/bin/ffprobe", "probe"}, {"ffmpeg-8.1/bin/", ""}});
    TinyHttpServer server({{"good.zip", good}, {"empty.zip", no_program}});

    struct Case {
        const char* name;
        FfmpegDownloadSource source;
        // nullopt leaves the error text unchecked for that case.
        std::optional<std::string> reason;
    } cases[] = {
        {"wrong size", {server.url("good.zip"), sha256_of(good), good.size() + 1}, "The download has the wrong size."},
        {"wrong digest", {server.url("good.zip"), sha256_of(good + "x"), good.size()},
         "The download has the wrong checksum."},
        {"no executable", {server.url("empty.zip"), sha256_of(no_program), no_program.size()},
         "ffmpeg is missing from the download."},
        {"not found", {server.url("nothing.zip"), sha256_of(good), good.size()}, std::nullopt},
        {"good", {server.url("good.zip"), sha256_of(good), good.size()}, std::nullopt},
    };
    test::TempDir dir;
    // Set by each attempt, to "downloading" on success and "failed" otherwise.
    Locked<std::string> status;
    uint32_t failures = 0;
    for (const auto& c : cases) {
        bool good_case = std::string(c.name) == "good";
        bool ok = ffmpeg_download_attempt(status, c.source, dir.path(), failures);
        EXPECT_EQ(ok, good_case) << c.name;
        EXPECT_EQ(status.get(), good_case ? "downloading" : "failed") << c.name;
        if (c.reason) {
            EXPECT_EQ(ffmpeg_last_error(), c.reason) << c.name;
        }
        // A bare "ffmpeg" is refused in both outcomes. The message differs by whether the last
        // attempt failed.
        auto refusal = require_ffmpeg_at("ffmpeg");
        ASSERT_FALSE(refusal.ok());
        if (good_case) {
            EXPECT_EQ(ffmpeg_last_error(), std::nullopt) << c.name;
            EXPECT_EQ(refusal.error(), "The video tools are still downloading. Wait a minute and try again.");
        } else {
            ASSERT_TRUE(ffmpeg_last_error().has_value()) << c.name;
            EXPECT_FALSE(fs::exists(dir.path() / "ffmpeg")) << c.name;
            EXPECT_EQ(refusal.error(), "Couldn't download the video tools. Check your connection.");
        }
        // After every attempt, success or not, the progress state and host are back to empty.
        EXPECT_EQ(ffmpeg_download_state(), Json()) << c.name;
        EXPECT_EQ(ffmpeg_download_host(), std::nullopt) << c.name;
        // Nothing partial is left behind.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().extension(), ".part") << c.name << ": " << entry.path();
    }
    // One failure for each of the four failing cases; the good case adds none.
    EXPECT_EQ(failures, 4u);
    EXPECT_EQ(*read_file_bytes(dir.path() / "ffmpeg"), program);
    EXPECT_EQ(::access((dir.path() / "ffmpeg").c_str(), X_OK), 0);
    // With no exe directory and no PATH, lookup finds the file downloaded into the data directory.
    EXPECT_EQ(ffmpeg_exe_path_in("", dir.path(), ""), (dir.path() / "ffmpeg").string());
    EXPECT_TRUE(require_ffmpeg_at((dir.path() / "ffmpeg").string()).ok());
}

// Each case must fail with its reason well within its time limit and leave the directory empty.
TEST(FfmpegDownload, MisbehavingServersAreCutOff) {
    const std::string good = make_zip({{"ffmpeg-8.1/bin/ffmpeg", program}});
    const std::string chunk(64 * 1024, 'z');
    const std::string big(1 << 20, 't');  // a day's trickle
    using Kind = Serving::Kind;
    TinyHttpServer server(std::map<std::string, Serving>{
        {"trickle.zip", {big, Kind::trickle}},
        {"endless.zip", {chunk, Kind::endless}},
        {"announced.zip", {good + good, Kind::announced, 2 * good.size()}},
    });
    struct Case {
        const char* name;
        // The expected digest and size come from this reference. For trickle it is `big`, so only
        // the time limit can stop that case.
        const std::string& release;
        std::chrono::seconds time_limit;
        std::string reason;
    } cases[] = {
        // Slow enough to never stall the connection, too slow to ever finish.
        {"trickle.zip", big, std::chrono::seconds(2), "The download did not finish in 2 s."},
        // More bytes than the release has: stopped at its size, long before the time is up.
        {"endless.zip", good, std::chrono::seconds(120), "The download has the wrong size."},
        {"announced.zip", good, std::chrono::seconds(120), "The download has the wrong size."},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        Status result = download_ffmpeg({server.url(c.name), sha256_of(c.release), c.release.size()}, dir.path(),
                                        c.time_limit);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.reason);
        // Allows 30 s of slack over the limit.
        EXPECT_LT(took, c.time_limit + std::chrono::seconds(30));
        // Only the trickle case has to run for its full 2 s; the size failures may end at any
        // time.
        EXPECT_GE(took, c.time_limit == std::chrono::seconds(2) ? c.time_limit : std::chrono::seconds(0));
        EXPECT_FALSE(fs::exists(dir.path() / "ffmpeg"));
        EXPECT_TRUE(fs::is_empty(dir.path()));  // the partial zip is gone too
    }
}

// Checks only that a file: URL and an empty URL both fail and that no ffmpeg is written.
TEST(FfmpegDownload, RefusedUrlAndNoSource) {
    test::TempDir dir;
    EXPECT_EQ(download_ffmpeg({"file:///etc/passwd", std::string(64, '0'), 1}, dir.path()).ok(), false);
    auto none = download_ffmpeg({"", std::string(64, '0'), 1}, dir.path());
    ASSERT_FALSE(none.ok());
    EXPECT_FALSE(fs::exists(dir.path() / "ffmpeg"));
}

// Trace: with nothing present the result is the bare name. Then the PATH copy is found, then the
// data directory is found ahead of it. An empty data directory falls back to PATH, and a copy next
// to the exe beats them all. The relative PATH entry never yields a match.
TEST(FfmpegLocation, LookupOrder) {
    test::TempDir exe_dir, data, bin;
    // A "#!" file with owner_all permissions counts as an executable.
    auto make_program = [](const fs::path& p) {
        test::write_file(p, {'#', '!'});
        fs::permissions(p, fs::perms::owner_all);
    };
    std::string path_var = "relative:" + bin.path().string();
    EXPECT_EQ(ffmpeg_exe_path_in(exe_dir.path(), data.path(), path_var), "ffmpeg");
    make_program(bin.path() / "ffmpeg");
    EXPECT_EQ(ffmpeg_exe_path_in(exe_dir.path(), data.path(), path_var), (bin.path() / "ffmpeg").string());
    make_program(data.path() / "ffmpeg");
    EXPECT_EQ(ffmpeg_exe_path_in(exe_dir.path(), data.path(), path_var), (data.path() / "ffmpeg").string());
    EXPECT_EQ(ffmpeg_exe_path_in(exe_dir.path(), "", path_var), (bin.path() / "ffmpeg").string());
    make_program(exe_dir.path() / "ffmpeg");
    EXPECT_EQ(ffmpeg_exe_path_in(exe_dir.path(), data.path(), path_var), (exe_dir.path() / "ffmpeg").string());
}

TEST(FfmpegLocation, RetryPauses) {
    // Doubles from 10 s, and 160 doubled to 320 appears as 300, so the pause stays at 300 from the
    // sixth try on.
    uint32_t expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(ffmpeg_retry_pause_s(n), expected[n]) << n;
}

}  // namespace
}  // namespace qvn
