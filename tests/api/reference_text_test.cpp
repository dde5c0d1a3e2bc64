// The reference text keeps the layout its parser needs and names every route and operation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/room_routes.hpp"
#include "api/switch_ops.hpp"
#include "app/app.hpp"
#include "ops/ops.hpp"

namespace qvn {
namespace {

TEST(ApiReferenceText, FourteenEntriesOfTheirLineCounts) {
    const std::string_view text = api_reference_text();
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_TRUE(text.starts_with("# Qo Mirrowen\n"));
    for (const char* heading : {"\n## Turn it on\n", "\n## Rules\n", "\n## Read\n", "\n## Write\n", "\n## Recipes\n"}) {
        EXPECT_NE(text.find(heading), std::string_view::npos) << heading;
    }
    EXPECT_NE(text.find("127.0.0.1:47625"), std::string_view::npos);

    Json entries = api_reference_entries(text);
    ASSERT_EQ(entries.size(), 14u);
    const std::vector<std::pair<std::string, size_t>> expected = {
        {"GET /v1", 1},
        {"GET /v1/status", 2},
        {"GET /v1/rooms", 1},
        {"GET /v1/rooms/{room}/recordings", 2},
        {"GET /v1/rooms/{room}/recordings/{recording}", 1},
        {"GET /v1/rooms/{room}/recordings/{recording}/voices/{member}", 1},
        {"GET /v1/rooms/{room}/recordings/{recording}/events[?tag=rotate][&kind=note]", 2},
        {"GET /v1/rooms/{room}/recordings/{recording}/chapters", 2},
        {"GET /v1/rooms/{room}/board", 2},
        {"GET /v1/rooms/{room}/plugins", 2},
        {"GET /v1/diagnostics[?everyone=true]", 2},
        {"POST /v1/rooms/{room}/recordings/{recording}/events", 2},
        {"PUT /v1/rooms/{room}/board", 2},
        {"POST /v1/ops/{name}", 14},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i]["title"], expected[i].first);
        EXPECT_EQ(entries[i]["lines"].size(), expected[i].second) << expected[i].first;
    }
    // The example command lines are indented but follow a line of no entry.
    EXPECT_EQ(entries[13]["lines"].back().get<std::string>().rfind("Not available:", 0), 0u);
}

TEST(ApiReferenceText, NamesEveryOperation) {
    const std::string text(api_reference_text());
    std::vector<std::string> ops;
    for (const OpEntry& entry : op_table()) ops.emplace_back(entry.name);
    ASSERT_EQ(ops.size(), 75u);
    for (const std::string& op : ops) EXPECT_NE(text.find(" " + op + " {"), std::string::npos) << op;
}

TEST(ApiReferenceText, NamesEveryRouteWithItsMethods) {
    const std::string text(api_reference_text());
    App app(SigningKey::generate());
    std::vector<ApiRoute> routes = room_routes(app);
    routes.push_back(ops_route([](const std::string&, const Json&, const std::string&) { return ApiOpResult{Json()}; }));
    size_t pairs = 0;
    for (const ApiRoute& route : routes) {
        std::string path;
        for (const std::string& segment : route.pattern) path += "/" + segment;
        ASSERT_FALSE(route.methods.empty()) << path;
        for (const std::string& method : route.methods) {
            ++pairs;
            // An entry line starts the line; its options follow in brackets.
            const std::string line = "\n" + method + " " + path;
            bool found = false;
            for (size_t at = text.find(line); at != std::string::npos && !found; at = text.find(line, at + 1)) {
                const size_t next = at + line.size();
                found = next < text.size() && (text[next] == '\n' || text[next] == '[');
            }
            EXPECT_TRUE(found) << line.substr(1);
        }
    }
    // One entry for each method of each route.
    EXPECT_EQ(pairs, api_reference_entries(text).size());
}

}  // namespace
}  // namespace qvn
