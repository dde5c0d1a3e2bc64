/*
 * Tests is_https_url, which returns the parsed parts of an https URL or nothing. text() gives the
 * standard form: lower-case scheme and host, a slash for an empty path, port 443 dropped, user
 * info left out, and surrounding white space trimmed.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"

namespace qvn {
namespace {

TEST(Url, HttpsUrls) {
    struct Case {
        std::string text;
        std::optional<std::string> relay;  // the standard text form, or none
    };
    std::vector<Case> cases = {
        {"https://relay.example", "https://relay.example/"},
        {"  https://Relay.Example:443/a?b#c \n", "https://relay.example/a?b#c"},
        {"HTTPS://relay.example:8443", "https://relay.example:8443/"},
        {"https://[::1]:7/", "https://[::1]:7/"},
        {"https://user:pw@relay.example/", "https://relay.example/"},
        {"http://relay.example/", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://", std::nullopt},
        {"https:relay.example", std::nullopt},
        {"relay.example", std::nullopt},
        {"https://relay.example:99999/", std::nullopt},
        {"https://relay.example:x/", std::nullopt},
        {"https://re lay.example/", std::nullopt},
        {"https://relay/" + std::string(242, 'a'), "https://relay/" + std::string(242, 'a')},
        {"https://relay/" + std::string(243, 'a'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = is_https_url(c.text);
        EXPECT_EQ(url.has_value(), c.relay.has_value()) << c.text;
        if (url && c.relay) {
            EXPECT_EQ(url->text(), *c.relay) << c.text;
        }
    }
    auto parts = is_https_url("https://relay.example:8443/x");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "relay.example");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/x");
}

}  // namespace
}  // namespace qvn
