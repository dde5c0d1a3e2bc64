// The reference text keeps the layout its parser needs and names every route and operation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/switch_ops.hpp"
#include "ops/ops.hpp"

namespace qvn {
namespace {

// Checks LF-only endings, the final newline, the title and section headings and the default
// address. The parser must then find exactly 14 entries in this order with these line counts.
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

// The count pins the table at 75 operations, so adding one fails here until the text names it.
// Each name must appear with a space before it and " {" after it.
TEST(ApiReferenceText, NamesEveryOperation) {
    const std::string text(api_reference_text());
    std::vector<std::string> ops;
    for (const OpEntry& entry : op_table()) ops.emplace_back(entry.name);
    ASSERT_EQ(ops.size(), 75u);
    for (const std::string& op : ops) EXPECT_NE(text.find(" " + op + " {"), std::string::npos) << op;
}

}  // namespace
}  // namespace qvn
