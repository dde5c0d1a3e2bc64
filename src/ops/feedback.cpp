/*
 * Builds and posts user feedback reports. report_diagnostics prepares the preview: it cuts the
 * diagnostics text to size, reads the recent log, and stores both in the process-wide feedback
 * cache under its lock, next to the pictures the picture step stored there. send_report checks its
 * arguments, copies the cache, and assembles a JSON body with the picture and log in Base64. It
 * writes that body to a user-only file in the data folder, posts it only to an https or loopback
 * http address, removes the file, and turns the answer into an id or a message for the user. A
 * successful post empties the cache, so a later report needs a new snap and preview.
 */
#include "ops/feedback.hpp"

#include <sodium.h>

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "ops/diag_report.hpp"
#include "ops/ops.hpp"
#include "platform/fs.hpp"
#include "platform/http_post.hpp"

namespace qvn {

namespace {

// Placed between the head and the tail by cut_diagnostics. It is plain ASCII, so its byte size
// equals its character count, and that count is taken off the limit.
constexpr std::string_view cut_mark = "\n\n... (cut to fit) ...\n\n";
// The character limit clean_text gets for the user's comment.
constexpr size_t comment_max_chars = 4000;

// The byte offset of character `n` of valid UTF-8 text (its size when shorter).
size_t char_offset(std::string_view text, size_t n) {
    // Continuation bytes (10xxxxxx) are skipped, so only lead bytes count as characters. For
    // example, in "éa" (C3 A9 61) with n=1, the lead byte at 0 brings n to 0, the byte at 1 is
    // skipped, and 2 is returned.
    size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (n == 0) return at;
        --n;
    }
    return text.size();
}

// The report may travel in the clear only to this PC itself.
Status check_report_address(const std::string& address) {
    auto url = parse_url(address);
    if (!url) return error(fmt::format("{} is not a valid address.", address));
    if (url->scheme == "https") return {};
    bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
    if (url->scheme == "http" && loopback) return {};
    return error(fmt::format("{} is not an https address.", address));
}

std::string first_line_of(std::string_view text) {
    // When there is no newline, find gives npos and the whole text is kept. A trailing CR from a
    // CRLF ending is dropped, so the warning stays on one log line.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

std::string base64_text(std::string_view bytes) {
    // The encoded length includes a terminating NUL. For example, 3 bytes give 4 characters plus
    // the NUL, so the size is 5 here, and the resize below trims it to 4. Empty input ends as an
    // empty string.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Function-local statics are built on the first call, and C++ makes that first build thread-safe.
// Callers reach the cache and this mutex together through with_feedback_cache.
std::mutex& feedback_cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

FeedbackCache& feedback_cache_unlocked() {
    static FeedbackCache cache;
    return cache;
}

std::string report_status_message(std::string_view text) {
    // The HTTP status codes are found as "(NNN)" inside the error text. Any other failure,
    // including one with no status at all, gets the connection message.
    if (text.find("(429)") != std::string_view::npos) return "Too many reports from this PC. Try again later.";
    if (text.find("(400)") != std::string_view::npos || text.find("(413)") != std::string_view::npos)
        return "The report server did not accept this report.";
    return "Couldn't send. Check your connection.";
}

std::optional<std::string> parse_report_answer(std::string_view text) {
    auto parsed = parse_json(trim_white_space(text));
    if (!parsed) return std::nullopt;
    auto id = string_field(*parsed, "id");
    if (!id) return std::nullopt;
    auto digits = [&](size_t from, size_t count) {
        // Guards short ids, so the checks below never read past the end.
        if (from + count > id->size()) return false;
        for (size_t i = from; i < from + count; ++i)
            if ((*id)[i] < '0' || (*id)[i] > '9') return false;
        return true;
    };
    // Every valid id starts with 8 digits, a dash and 6 digits, which is 15 characters; that alone
    // is accepted as it is.
    if (id->size() < 15 || !digits(0, 8) || (*id)[8] != '-' || !digits(9, 6)) return std::nullopt;
    if (id->size() == 15) return id;
    // The count of characters after a second dash. For example, "12345678-123456-7" has size 17,
    // so tail is 1. A size of 16 gives tail 0 and is refused. size is above 15 here, so the
    // subtraction cannot wrap.
    size_t tail = id->size() - 16;
    if ((*id)[15] != '-' || tail < 1 || tail > 3 || !digits(16, tail)) return std::nullopt;
    return id;
}

std::string cut_diagnostics(std::string text) {
    if (char_count(text) <= feedback_text_max_chars) return text;
    const size_t head = 100'000;
    // The cut mark has 24 characters, so tail is 400000 − 100000 − 24 = 299976, and the result is
    // exactly 400000 characters. The count is above 400000, so the head and the tail never
    // overlap.
    const size_t tail = feedback_text_max_chars - head - cut_mark.size();
    std::string out = text.substr(0, char_offset(text, head));
    out += cut_mark;
    out += text.substr(char_offset(text, char_count(text) - tail));
    return out;
}

Json report_diagnostics(App& app) {
    // The text goes through lossy_utf8 before it is cut, because char_offset counts UTF-8 lead
    // bytes.
    std::string text = cut_diagnostics(lossy_utf8(diagnostics_text(app, false)));
    std::string log = recent_log(app);
    // The preview sends back only the log's size, while the cache keeps its bytes for send_report.
    return with_feedback_cache([&](FeedbackCache& cache) {
        cache.diagnostics = text;
        cache.log = log;
        return Json{{"diagnostics", std::move(text)}, {"log_bytes", log.size()}, {"to", report_endpoint_host()}};
    });
}

Result<Json> send_report(App& app, const Json& args) {
    auto kind = arg_text(args, "kind");
    if (!kind) return error(kind.error());
    auto comment = arg_text(args, "comment");
    if (!comment) return error(comment.error());
    auto with_diagnostics = arg_bool(args, "diagnostics");
    if (!with_diagnostics) return error(with_diagnostics.error());
    std::string image = string_field(args, "image").value_or("");
    // Any other value of image means that no picture is sent.
    if (image != "app" && image != "screen") image.clear();

    // A copy is taken so that the checks, the file write and the post run without holding the
    // cache lock.
    FeedbackCache copy = with_feedback_cache([](const FeedbackCache& cache) { return cache; });
    std::optional<std::string> picture;
    // If that picture was not captured, picture stays empty and the report's image is null.
    if (image == "app") picture = copy.app;
    if (image == "screen") picture = copy.screen;
    const std::string lang = ui_language(app.language.get());

    if (*kind != "comment" && *kind != "idea" && *kind != "bug") return error("kind is missing or not valid.");
    std::string cleaned = clean_text(*comment, comment_max_chars, note_allows);
    // A report needs either a comment that is not blank or the diagnostics.
    if (!*with_diagnostics && trim_white_space(cleaned).empty())
        return error("Write a comment or include the diagnostics.");
    // The limit applies to the raw PNG bytes, before Base64 makes them larger.
    if (picture && picture->size() > feedback_picture_max_bytes) return error("The picture is too large.");

    Json report = Json::object();
    report["comment"] = cleaned;
    // The diagnostics come from the last preview. They are empty when a snap has run since that
    // preview, or when no preview ran at all.
    report["diagnostics"] = *with_diagnostics ? copy.diagnostics : std::string();
    report["image"] = picture ? Json(base64_text(*picture)) : Json(nullptr);
    report["kind"] = *kind;
    report["lang"] = lang;
    report["log"] = *with_diagnostics && !copy.log.empty() ? Json(base64_text(copy.log)) : Json(nullptr);
    report["os"] = "linux";
    report["version"] = std::string(app_version);
    const std::string body = to_json_text(report);

    // The body is on disk only while it is posted; it holds the diagnostics, so only the user reads it.
    const auto file = app.data_dir / "feedback.json";
    // The body is written with mode 0600 before the post. A failed write stops the send before any
    // network use.
    if (Status written = write_file_atomically(file, body, 0600); !written) return error(written.error());
    const std::string address = report_endpoint_url();
    // The address check and the post share one Result, so the file removal below runs on both
    // paths.
    Result<std::string> answer = [&]() -> Result<std::string> {
        if (Status allowed = check_report_address(address); !allowed) return error(allowed.error());
        return post_json(address, body);
    }();
    std::error_code ignored;
    // The error_code overload reports failures instead of throwing, and a file left in place does
    // not change the outcome.
    std::filesystem::remove(file, ignored);

    if (!answer) {
        // Only the first line of the error is logged, but the full text is still matched for the
        // user's message.
        log_warn("feedback", "feedback not sent: {}", first_line_of(answer.error()));
        return error(report_status_message(answer.error()));
    }
    // An answer that cannot be parsed still counts as sent: the id is logged as "?" and returned
    // as null.
    std::optional<std::string> id = parse_report_answer(*answer);
    log_info("feedback", "feedback sent as {} ({}, diagnostics {}, picture {})", id.value_or("?"), *kind,
             *with_diagnostics, image.empty() ? "none" : image);
    // The cache is reset only after a successful post, so a failed send can be retried with the
    // same pictures and diagnostics.
    with_feedback_cache([](FeedbackCache& cache) { cache = FeedbackCache{}; });
    return Json{{"id", id ? Json(*id) : Json(nullptr)}};
}

}  // namespace qvn
