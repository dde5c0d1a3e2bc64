#include "base/url.hpp"

#include <charconv>

#include "base/text.hpp"

namespace qvn {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Host characters allowed in a registered name (a subset of what browsers take; no percent forms).
bool host_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string Url::text() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    out += path.empty() ? std::string("/") : path;
    return out;
}

std::optional<Url> parse_url(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Any space or control byte anywhere rejects the text before it is split, so no later part
        // has to test for them.
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url url;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool ok = is_alpha(c) || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        url.scheme += lower(c);
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    // Credentials are dropped: a relay URL never carries them, and they must not reach settings.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host_part = authority;
    std::string_view port_part;
    bool has_port = false;
    // A bracketed host is an IPv6 literal whose colons belong to the address, so the port is
    // looked for only after the ']'.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_part = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            has_port = true;
            port_part = after.substr(1);
        }
        for (char c : host_part.substr(1, host_part.size() - 2)) {
            bool ok = is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
            if (!ok) return std::nullopt;
        }
        if (host_part.size() < 4) return std::nullopt;
    } else {
        // rfind takes the last colon, so "host:8080" gives port "8080". Any earlier colon stays in
        // the host, where host_char refuses it.
        if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
            host_part = authority.substr(0, c);
            port_part = authority.substr(c + 1);
            has_port = true;
        }
        for (char c : host_part) {
            if (!host_char(c)) return std::nullopt;
        }
    }
    if (host_part.empty()) return std::nullopt;
    for (char c : host_part) url.host += lower(c);

    // An empty port after the colon, as in "host:", is accepted and leaves the port absent.
    if (has_port && !port_part.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), value);
        if (ec != std::errc{} || p != port_part.data() + port_part.size() || value > 65535) return std::nullopt;
        // from_chars refuses signs, and the end-pointer check refuses trailing text. A port equal
        // to the scheme's default, such as 443 for https, is dropped, so it compares equal to no
        // port.
        if (default_port(url.scheme) != uint16_t(value)) url.port = uint16_t(value);
    }

    // A tail that is empty or starts with '?' or '#' gets a leading '/': "?a=1" becomes "/?a=1".
    if (tail.empty() || tail.front() != '/') url.path = "/" + std::string(tail);
    else url.path = std::string(tail);
    return url;
}

std::optional<Url> is_https_url(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (char_count(trimmed) > 256) return std::nullopt;
    auto url = parse_url(trimmed);
    if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
    return url;
}

}  // namespace qvn
