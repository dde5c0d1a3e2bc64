#pragma once
// One raw request to a PC's local API with its own token (or the one given), as another program on
// that PC sends it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "api/raw_client.hpp"
#include "e2e/qvn_process.hpp"

namespace qvn::e2e {

struct ApiAnswer {
    int status = 0;  // 0 when no whole answer came
    std::string type;
    std::string body;
    Json json;  // null when the body is no JSON
};

inline ApiAnswer api_call(const QvnProcess& pc, const std::string& method, const std::string& path,
                          const std::string& body = "",
                          std::chrono::milliseconds limit = std::chrono::milliseconds(20'000),
                          const std::optional<std::string>& token = std::nullopt) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pc.port()) +
                                "\r\nAuthorization: Bearer " + token.value_or(pc.token()) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    test::RawAnswer raw = test::exchange(pc.port(), request, limit);
    ApiAnswer a;
    a.status = raw.ok ? raw.status : 0;
    for (const auto& [k, v] : raw.headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (lower == "content-type") a.type = v;
    }
    a.body = raw.body;
    a.json = parse_json(raw.body).value_or(Json());
    return a;
}

}  // namespace qvn::e2e
