#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "extensions/messages.hpp"

namespace qvn::ext {
namespace {

TEST(MessageLines, WrittenCompactWithSortedKeys) {
    EXPECT_EQ(progress_line(0.5), "{\"progress\":0.5}\n");
    EXPECT_EQ(progress_line(1.0), "{\"progress\":1.0}\n");
    EXPECT_EQ(progress_line(std::numeric_limits<double>::infinity()), "{\"progress\":null}\n");
    EXPECT_EQ(error_line("bad \"x\""), "{\"error\":\"bad \\\"x\\\"\"}\n");

    Output out;
    out.events.push_back(make_found("excitement", "Excitement", {"excitement"}, 12.5));
    Found no_time;
    no_time.kind = "k";
    out.events.push_back(no_time);
    out.tags = make_tag_map({{"z", "Zed"}, {"excitement", "Excitement"}});
    EXPECT_EQ(output_line(out),
              R"({"output":{"events":[{"at_s":12.5,"kind":"excitement","tags":["excitement"],"text":"Excitement","values":null},)"
              R"({"kind":"k","tags":[],"text":"","values":null}],"tags":{"excitement":"Excitement","z":"Zed"}}})"
              "\n");
}

TEST(MessageLines, WrittenOutputReadsBack) {
    Output out;
    out.events.push_back(make_found("kill", "Kill", {"a", "b"}, 1.0 / 3));
    out.tags = make_tag_map({{"a", "A"}, {"b", "B"}});
    auto m = parse_extension_message(output_line(out));
    ASSERT_TRUE(m && std::holds_alternative<Output>(*m));
    const Output& back = std::get<Output>(*m);
    ASSERT_EQ(back.events.size(), 1u);
    EXPECT_EQ(back.events[0].at_s, 1.0 / 3);
    EXPECT_EQ(back.events[0].tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.tags, out.tags);
}

// What one line reads as: "p:<value>", "e:<text>", "o:<events>" or "none".
std::string reading(std::string_view line) {
    auto m = parse_extension_message(line);
    if (!m) return "none";
    if (auto* p = std::get_if<ProgressMessage>(&*m)) return "p:" + std::to_string(p->fraction);
    if (auto* e = std::get_if<ErrorMessage>(&*m)) return "e:" + e->text;
    const Output& o = std::get<Output>(*m);
    std::string s = "o:" + std::to_string(o.events.size());
    for (const Found& f : o.events) {
        s += " " + f.kind + (f.at_s ? "@" + std::to_string(*f.at_s) : "") + "/" + f.text + "/" + to_json_text(f.values) +
             "/" + std::to_string(f.tags.size());
    }
    for (const auto& [k, v] : o.tags) s += " " + k + "=" + v;
    return s;
}

TEST(MessageLines, ParsedByPrecedenceAndShape) {
    struct Case {
        std::string line, reads;
    };
    const Case cases[] = {
        {R"({"progress":-0.5})", "p:0.000000"},
        {R"({"progress":3})", "p:1.000000"},
        {R"({"progress":1})", "p:1.000000"},
        {"{\"progress\":0.25}\r", "p:0.250000"},
        {" {\"progress\":0.25} \n", "p:0.250000"},
        {R"({"progress":0.5,"output":{"events":[]}})", "p:0.500000"},
        {R"({"progress":"x","error":"boom"})", "e:boom"},
        {R"({"error":""})", "e:"},
        {R"({"error":5})", "none"},
        {R"({"progress":null})", "none"},
        {R"({"output":{"events":[]}})", "o:0"},
        {R"({"output":[[]]})", "o:0"},
        {R"({"output":[[], {"t":"T"}]})", "o:0 t=T"},
        {R"({"output":[]})", "none"},
        {R"({"output":[[],{},1]})", "none"},
        {R"({"output":{"events":[{"kind":"k"}]}})", "o:1 k//null/0"},
        {R"({"output":{"events":[["k"]]}})", "o:1 k//null/0"},
        {R"({"output":{"events":[["k",12,"T",{"a":1},["x"]]]}})", "o:1 k@12.000000/T/{\"a\":1}/1"},
        {R"({"output":{"events":[{"kind":"k","at_s":null}]}})", "o:1 k//null/0"},
        {R"({"output":{"events":[{"kind":"k","text":null}]}})", "none"},
        {R"({"output":{"events":[{"kind":"k","tags":[1]}]}})", "none"},
        {R"({"output":{"events":[{"kind":"k"},{"text":"no kind"}]}})", "none"},
        {R"({"output":{"events":[],"tags":{"a":1}}})", "none"},
        {R"({"output":{"events":[[]]}})", "none"},
        {R"({"output":5})", "none"},
        {R"({"other":1})", "none"},
        {R"({"progress":0.5}{"progress":0.6})", "none"},
        {R"([{"progress":0.5}])", "none"},
        {"", "none"},
        {"not json", "none"},
        {R"({"error":"a","error":"b"})", "e:b"},
        {R"({"progress":0.5,"x":)" + std::string(65, '[') + std::string(65, ']') + "}", "none"},
        {R"({"progress":0.5,"x":)" + std::string(63, '[') + std::string(63, ']') + "}", "p:0.500000"},
    };
    for (const Case& c : cases) EXPECT_EQ(reading(c.line), c.reads) << c.line;
}

}  // namespace
}  // namespace qvn::ext
