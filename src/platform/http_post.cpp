/*
 * Sends one JSON body by POST through libcurl's easy interface and returns the answer's body. The
 * write callback keeps at most answer_cap bytes in a string. A transport failure is checked first,
 * then the HTTP status, and each gives its own error text.
 */
#include "platform/http_post.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace qvn {

namespace {

constexpr size_t answer_cap = 64 * 1024;

// Reports every byte as consumed so that curl does not abort the transfer, but appends only up to
// answer_cap in total. For example, with 65,000 bytes kept, a 1,000-byte chunk adds 536.
size_t keep_answer(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    size_t n = size * count;
    answer->append(data, std::min(n, answer_cap - std::min(answer_cap, answer->size())));
    return n;
}

}  // namespace

Result<std::string> post_json(const std::string& url, const std::string& body, PostLimits limits) {
    CURL* curl = curl_easy_init();
    if (!curl) return error("could not start the request");
    std::string answer;
    char message[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting on the
    // server before it sends the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only http and https URLs are accepted. With redirects off, the body reaches only the given
    // address.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, so it can be used from a thread other than
    // the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.step.count()));
    // A transfer slower than 1 byte per second for `step` seconds is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.step.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        // The error buffer's detail is preferred; when it is empty, the generic text for the code
        // is used.
        std::string text = message[0] ? std::string(message) : std::string(curl_easy_strerror(code));
        return error(std::string(trim_white_space(text)));
    }
    if (status < 200 || status > 299) {
        // Only the first line of the body, trimmed, goes into the error.
        std::string_view first = trim_white_space(std::string_view(answer).substr(0, answer.find('\n')));
        std::string text = fmt::format("The server answered ({})", status);
        if (!first.empty()) text += fmt::format(": {}", first);
        return error(text);
    }
    return answer;
}

}  // namespace qvn
