#include "api/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.hpp"

namespace qvn {

// Every refusal has the same body shape, {"error": message}, so clients read one field whatever
// the status.
ApiResponse error_response(uint16_t status, std::string_view message) {
    return ApiResponse{status, std::string(json_content_type), to_json_text(Json{{"error", std::string(message)}})};
}

ApiResponse json_response(const Json& value) {
    return ApiResponse{200, std::string(json_content_type), to_json_text(value)};
}

// Both unparsable text and valid JSON that is not an object (an array, a number, "null") get the
// same 400.
std::variant<Json, ApiResponse> parse_json_object(std::string_view body) {
    auto value = parse_json(body);
    if (!value || !value->is_object()) return error_response(400, "Send a JSON object.");
    return std::move(*value);
}

namespace {

// Returns -1 for any character that is not a hex digit, which percent_decode treats as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ipv4_allowed(const uint8_t b[4]) {
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
    return false;
}

bool ipv6_allowed(const uint8_t b[16]) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, loopback, 16) == 0) return true;
    if (std::memcmp(b, mapped, 12) == 0) return ipv4_allowed(b + 12);
    if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10
    return false;
}

}  // namespace

// "a%2Fb" becomes "a/b"; a trailing "%4" fails because fewer than two characters follow; "+" turns
// into a space only when plus_as_space is set.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Escapes can produce any byte, so validity is checked on the decoded result: "%FF" alone
    // decodes but fails here.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// The length check keeps the cast from reading past a shorter buffer; a null address, a short
// length or any other family yields false.
bool is_private_peer(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
        uint8_t b[4];
        std::memcpy(b, &in4->sin_addr, 4);
        return ipv4_allowed(b);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        uint8_t b[16];
        std::memcpy(b, &in6->sin6_addr, 16);
        return ipv6_allowed(b);
    }
    return false;
}

bool is_private_peer(std::string_view address_text) {
    // inet_pton needs a NUL-terminated string, which a string_view does not promise; the 16-byte
    // buffer fits either family.
    std::string text(address_text);
    uint8_t b[16];
    if (inet_pton(AF_INET, text.c_str(), b) == 1) return ipv4_allowed(b);
    if (inet_pton(AF_INET6, text.c_str(), b) == 1) return ipv6_allowed(b);
    return false;
}

std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        // Any status without its own case, 500 included, gets this phrase.
        default: return "Internal Server Error";
    }
}

std::string response_head(const ApiResponse& response) {
    std::string out;
    out.reserve(200);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\nContent-Type: ";
    out += response.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    return out;
}

}  // namespace qvn
