// The windowless host's window-events.jsonl: one JSON line per event, and no growth past its bound.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event_file.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

// Reads every line back as JSON; a line that fails to parse becomes the string not JSON, so the
// line count still holds and the comparison fails.
std::vector<Json> lines_of(const std::filesystem::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(parse_json(line).value_or(Json("not JSON")));
    return out;
}

TEST(EventFile, OneLinePerEventUntilTheBound) {
    test::TempDir dir("qvn-events");
    const auto file = dir.path / std::string(event_file_name);
    EventFileHandle handle(file);
    // The newline inside note must be escaped so the event stays on a single line.
    handle.emit("draw", Json{{"from", "a"}, {"stroke", {{"x", 1}, {"note", "two\nlines"}}}});
    handle.emit("party", Json("a"));
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Json{{"event", "draw"}, {"payload", {{"from", "a"}, {"stroke", {{"x", 1}, {"note", "two\nlines"}}}}}}));
    EXPECT_EQ(lines[1], (Json{{"event", "party"}, {"payload", "a"}}));

    // Once the file is near event_file_limit, further emits add nothing, so the file never grows
    // past that bound.
    const Json big(std::string(1 << 20, 'x'));
    for (int i = 0; i < 20; ++i) handle.emit("log", big);
    EXPECT_LE(std::filesystem::file_size(file), event_file_limit);
    EXPECT_EQ(lines_of(file).size(), 2u + 15u);  // each line a little over 1 MiB
}

}  // namespace
}  // namespace qvn
