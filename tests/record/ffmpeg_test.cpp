#include "record/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// A one-request-at-a-time HTTP/1.0 server on 127.0.0.1 answering GET of the files it holds.
class TinyHttpServer {
public:
    explicit TinyHttpServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/release/" + name;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            std::string answer;
            auto it = files_.find(path.substr(path.rfind('/') + 1));
            if (request.starts_with("GET ") && it != files_.end())
                answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" +
                         it->second;
            else
                answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            size_t sent = 0;
            while (sent < answer.size()) {
                ssize_t n = ::write(c, answer.data() + sent, answer.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::map<std::string, std::string> files_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A zip holding the given entries, made with libzip in memory.
std::string make_zip(const std::map<std::string, std::string>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* src = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(archive);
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

std::string sha256_of(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_encode(std::span<const uint8_t>(d, sizeof d));
}

const std::string program = "#!/bin/sh\necho fake ffmpeg\n";

TEST(FfmpegDownload, FixtureZips) {
    const std::string good = make_zip({{"ffmpeg-8.1/bin/ffprobe", "probe"}, {"ffmpeg-8.1/bin/ffmpeg", program}});
    const std::string no_program = make_zip({{"ffmpeg-8.1/bin/ffprobe", "probe"}, {"ffmpeg-8.1/bin/", ""}});
    TinyHttpServer server({{"good.zip", good}, {"empty.zip", no_program}});

    struct Case {
        const char* name;
        FfmpegDownloadSource source;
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
        EXPECT_EQ(ffmpeg_download_state(), Json()) << c.name;
        EXPECT_EQ(ffmpeg_download_host(), std::nullopt) << c.name;
        // Nothing partial is left behind.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().extension(), ".part") << c.name << ": " << entry.path();
    }
    EXPECT_EQ(failures, 4u);
    EXPECT_EQ(*read_file_bytes(dir.path() / "ffmpeg"), program);
    EXPECT_EQ(::access((dir.path() / "ffmpeg").c_str(), X_OK), 0);
    EXPECT_EQ(ffmpeg_exe_path_in("", dir.path(), ""), (dir.path() / "ffmpeg").string());
    EXPECT_TRUE(require_ffmpeg_at((dir.path() / "ffmpeg").string()).ok());
}

TEST(FfmpegDownload, RefusedUrlAndNoSource) {
    test::TempDir dir;
    EXPECT_EQ(download_ffmpeg({"file:///etc/passwd", std::string(64, '0'), 1}, dir.path()).ok(), false);
    auto none = download_ffmpeg({"", std::string(64, '0'), 1}, dir.path());
    ASSERT_FALSE(none.ok());
    EXPECT_FALSE(fs::exists(dir.path() / "ffmpeg"));
}

TEST(FfmpegLocation, LookupOrder) {
    test::TempDir exe_dir, data, bin;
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
    uint32_t expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(ffmpeg_retry_pause_s(n), expected[n]) << n;
}

TEST(FfmpegLocation, ReadTrimmedLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text = "first\r\nsecond\nlast";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    LineReader reader(fds[0]);
    std::string line;
    ASSERT_EQ(reader.next(line), LineRead::line);
    EXPECT_EQ(line, "first");
    ASSERT_EQ(reader.next(line), LineRead::line);
    EXPECT_EQ(line, "second");
    ASSERT_EQ(reader.next(line), LineRead::line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.next(line), LineRead::end);
    ::close(fds[0]);
    LineReader bad(-1);
    EXPECT_EQ(bad.next(line), LineRead::error);
}

}  // namespace
}  // namespace qvn
