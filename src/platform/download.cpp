/*
 * Downloads one HTTP(S) resource through libcurl into a Sink, which forwards each chunk either to
 * a file descriptor or to a string and stops at a byte cap. fetch sets up one easy handle per call
 * with protocol and redirect limits, stall timeouts, and a progress callback that aborts once the
 * Deadline passes. The cap is applied twice: as the announced-size limit and in write_capped.
 * After the transfer, the outcome becomes one error text, checking the cap first, then the
 * deadline, then any other curl failure. file_sha256 hashes a file in chunks with libsodium.
 */
#include "platform/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Where the body goes, never past the cap.
struct Sink {
    // Returns false to abort the transfer, and write_capped then hands curl zero bytes.
    std::function<bool(const char*, size_t)> write;
    uint64_t cap = 0;
    uint64_t written = 0;
    bool over_cap = false;
};

size_t write_capped(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t total = size * count;
    // This compares against the remaining room, so written plus total cannot overflow. For
    // example, with cap 100 and 90 written, a 20-byte chunk exceeds the 10 left: nothing is
    // written and curl ends the transfer.
    if (total > sink->cap - sink->written) {
        sink->over_cap = true;
        return 0;
    }
    // A failed write leaves over_cap unset, so it surfaces as curl's own write error text.
    if (!sink->write(data, total)) return 0;
    sink->written += total;
    return total;
}

// Ends the transfer once the attempt's time is up, however slowly the bytes still come.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool passed = false;
};

// Returning nonzero makes curl abort the transfer; passed records that the abort came from the
// deadline and not from curl.
int stop_at_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* deadline = static_cast<Deadline*>(user);
    if (std::chrono::steady_clock::now() < deadline->at) return 0;
    deadline->passed = true;
    return 1;
}

Status fetch(const std::string& url, Sink& sink, std::chrono::seconds time_limit) {
    CURL* curl = curl_easy_init();
    if (!curl) return error("could not start the download");
    // The deadline starts before the connection is made, so name lookup and connecting count
    // against time_limit.
    Deadline deadline{std::chrono::steady_clock::now() + time_limit};
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first URL may be plain http, but every redirect must lead to https.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // HTTP statuses of 400 and up become transfer errors, so an error page is never written to the
    // sink.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when it runs
    // outside the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // 60 s for the answer and for every stretch without data; the whole attempt within time_limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    // A transfer averaging under 1 byte/s for 60 s is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // The transfer-info callback below is only called with progress switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_at_deadline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline);
    // A server that announces more than the cap is refused before its body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_capped);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The cap is checked before the deadline, so an oversized body reports the wrong size even if
    // time also ran out.
    if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) return error(std::string(wrong_size_text));
    if (deadline.passed) return error(fmt::format("The download did not finish in {} s.", time_limit.count()));
    if (code != CURLE_OK) {
        // curl's detailed error buffer is preferred; the generic text for the code is used only
        // when the buffer is empty.
        std::string text = message[0] ? std::string(message) : std::string(curl_easy_strerror(code));
        return error(std::string(trim_white_space(text)));
    }
    return {};
}

}  // namespace

Status fetch_to_file(const std::string& url, const fs::path& part, uint64_t cap, std::chrono::seconds time_limit) {
    // The 0600 mode applies only when the file is created; an existing file is emptied and keeps
    // its own mode.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return error(os_error_text(errno));
    Sink sink{[fd](const char* data, size_t size) { return write_fully(fd, data, size) == 0; }, cap};
    Status fetched = fetch(url, sink, time_limit);
    // The descriptor is always closed, even after a failed fetch, whose error wins over a close
    // error; a partial file stays on disk.
    int close_result = ::close(fd);
    if (!fetched) return fetched;
    if (close_result != 0) return error(os_error_text(errno));
    return {};
}

Result<std::string> fetch_text(const std::string& url, uint64_t cap, std::chrono::seconds time_limit) {
    std::string body;
    // The body is appended by reference; the Sink lives only inside this call.
    Sink sink{[&body](const char* data, size_t size) {
                  body.append(data, size);
                  return true;
              },
              cap};
    if (Status fetched = fetch(url, sink, time_limit); !fetched) return error(fetched.error());
    return body;
}

Result<std::string> file_sha256(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(os_error_text(errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return error(os_error_text(err));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // The 32-byte digest becomes 64 hexadecimal digits.
    return hex_encode(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace qvn
