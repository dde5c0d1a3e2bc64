#pragma once
// Absolute URLs as relays and links use them: parsed into parts and written back in one standard
// text form, so two spellings of the same relay compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

struct Url {
    std::string scheme;  // lowercase, e.g. "https"
    std::string host;    // lowercase; IPv6 literals keep their brackets
    std::optional<uint16_t> port;  // absent when missing or the scheme's default
    std::string path;    // starts with '/' for hierarchical schemes; includes query and fragment

    // The standard text form: "scheme://host[:port]" + path ("/" when the path is empty).
    std::string text() const;

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL with an authority ("scheme://host..."). Nothing on anything else:
// no scheme, a bad scheme, an empty or malformed host, a bad port, spaces or control characters.
std::optional<Url> parse_url(std::string_view text);

// The relay URL that `text` names: trimmed of white space, at most 256 characters, an absolute URL
// whose scheme is exactly https and which has a host.
std::optional<Url> is_https_url(std::string_view text);

}  // namespace qvn
