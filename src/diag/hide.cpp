#include "diag/hide.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include <fmt/format.h>

namespace qvn {

namespace {

// Characters that end a path.
constexpr std::string_view path_chars = R"([^\s\x22',;)\]}])";

// Every match of `pattern` replaced by `placeholder` (literally), left to right. Unicode semantics
// for \d, \s, \b and (?i); invalid UTF-8 in the text is tolerated.
std::string replace_all(const std::string& text, const std::string& pattern, std::string_view placeholder) {
    int code = 0;
    PCRE2_SIZE at = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &at, nullptr),
        &pcre2_code_free);
    if (!re) return text;
    pcre2_jit_compile(re.get(), PCRE2_JIT_COMPLETE);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (start <= text.size()) {
        int rc = pcre2_match(re.get(), subject, text.size(), start, 0, data.get(), nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        size_t begin = ov[0], end = ov[1];
        out.append(text, start, begin - start);
        out.append(placeholder);
        if (end == begin) {
            // No pattern here matches empty text, but never loop on one that would.
            if (begin < text.size()) out.push_back(text[begin]);
            start = begin + 1;
        } else {
            start = end;
        }
    }
    if (start < text.size()) out.append(text, start, std::string::npos);
    return out;
}

void replace_plain(std::string& text, std::string_view needle, std::string_view label) {
    if (needle.empty()) return;
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out.append(label);
        from = at + needle.size();
    }
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// A folder path as a pattern: its parts, escaped, joined by runs of either slash, in any case, and
// running on to the end of the path that follows. Empty when the path has no parts.
std::string folder_pattern(std::string_view folder) {
    std::string joined;
    std::string part;
    auto flush = [&] {
        if (part.empty()) return;
        if (!joined.empty()) joined += R"([\\/]+)";
        joined += part;
        part.clear();
    };
    for (char c : folder) {
        if (c == '\\' || c == '/') {
            flush();
            continue;
        }
        if (std::string_view("#$&()*+-.?[\\]^{|}~").find(c) != std::string_view::npos) part.push_back('\\');
        part.push_back(c);
    }
    flush();
    if (joined.empty()) return {};
    // A POSIX path starts at its root: the leading slash belongs to the path hidden.
    bool rooted = folder.front() == '/' || folder.front() == '\\';
    return fmt::format("(?i){}{}{}*", rooted ? R"([\\/]+)" : "", joined, path_chars);
}

}  // namespace

std::string hide_private(std::string_view text, std::string_view profile, const std::vector<std::string>& names,
                         const std::vector<std::string>& folders) {
    std::string out(text);
    out = replace_all(out, R"(https?://[^\s/\x22,)]+)", "<host>");
    out = replace_all(out, R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "<ip>");
    out = replace_all(out, R"(\[?[0-9a-fA-F]{0,4}(?::[0-9a-fA-F]{0,4}){3,7}\]?)", "<ip6>");
    // The home folder first, then the other folders: each path becomes one "<path>".
    std::vector<std::string_view> all{profile};
    all.insert(all.end(), folders.begin(), folders.end());
    for (std::string_view folder : all) {
        std::string pattern = folder_pattern(folder);
        if (!pattern.empty()) out = replace_all(out, pattern, "<path>");
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty()) continue;
        std::string label = i == 0 ? std::string("<this PC>") : fmt::format("<member {}>", i);
        replace_plain(out, name, label);
        replace_plain(out, std::string_view(name).substr(0, 10), label);
    }
    // Drive paths with either slash after the colon.
    out = replace_all(out, fmt::format(R"((?i)\b[a-z]:[\\/]{}+)", path_chars), "<path>");
    out = replace_all(out, R"(\b[0-9a-f]{64}\b)", "<id>");
    return out;
}

}  // namespace qvn
