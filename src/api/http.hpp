#pragma once
// The local API's request and response records and the pieces of HTTP/1.1 it speaks: one request
// per connection, fixed limits, JSON errors of the form {"error": message}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "base/json.hpp"

namespace qvn {

struct ApiRequest {
    std::string method;  // as sent: "GET" and "get" differ
    std::string path;    // raw target up to the first "?", not decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, order and repeats kept
    std::map<std::string, std::string> headers;              // lower-case name -> trimmed value
    std::string body;
};

struct ApiResponse {
    uint16_t status = 200;
    std::string content_type;
    std::string body;
};

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

ApiResponse error_response(uint16_t status, std::string_view message);
ApiResponse json_response(const Json& value);
// The body as one JSON object (white space around it allowed), else 400 "Send a JSON object.".
// An empty body is refused too.
std::variant<Json, ApiResponse> parse_json_object(std::string_view body);

// "%XX" becomes the byte; a "%" without two hex digits fails; the result must be UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

// Loopback, private, link-local and 100.64.0.0/10 peers may connect; everyone else is closed on.
bool is_private_peer(const sockaddr* address, socklen_t length);
// The same rule for an address written as text ("10.1.2.3", "::ffff:10.1.2.3"); false when unparsable.
bool is_private_peer(std::string_view address_text);

std::string_view reason_phrase(uint16_t status);
// Status line and the fixed headers, up to the blank line; the body is sent after it as it is.
std::string response_head(const ApiResponse& response);

}  // namespace qvn
