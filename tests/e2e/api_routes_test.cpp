// The local API's reads and writes under /v1, driven with raw requests against real PCs: A holds a
// finished recording of its own, B is in the same room.

#include <gtest/gtest.h>

#include <algorithm>

#include "api/switch_ops.hpp"
#include "e2e/api_client.hpp"
#include "e2e/recorded_room.hpp"

namespace qvn::e2e {
namespace {

// Escapes only spaces, as %20, and leaves every other character as it is: a set id "a b" becomes
// "a%20b" in the path. A '%', '/' or '?' in the text would pass through unescaped.
std::string url_part(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

class ApiRoutesTest : public RecordedRoomTest {
protected:
    // Answers "" unless the body is a JSON object whose "error" is a string. A refusal of the
    // wrong shape then fails the comparison in the loop instead of throwing on the lookup.
    static std::string error_of(const ApiAnswer& a) {
        return a.json.is_object() && a.json.contains("error") && a.json["error"].is_string() ? a.json["error"].get<std::string>() : "";
    }

    // Every call here gets the same 20 s limit. The token goes to api_call unchanged: in the cases
    // below std::nullopt goes with answers that pass the token check, "" with a missing token, and
    // 48 zeros with a wrong one.
    static ApiAnswer call(const QvnProcess& pc, const std::string& method, const std::string& path,
                          const std::string& body = "", std::optional<std::string> token = std::nullopt) {
        return api_call(pc, method, path, body, std::chrono::milliseconds(20'000), token);
    }
};

TEST_F(ApiRoutesTest, EveryRouteAnswersAndRefusesAsDocumented) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    const std::string room = "/v1/rooms/" + room_;
    const std::string rec = room + "/recordings/" + url_part(made.set);
    // The finished recording shows up in the API only some time after record_while_stopped
    // returns, so the test waits for its read to succeed before checking anything.
    ASSERT_TRUE(eventually([&] { return call(*a_, "GET", rec).status == 200; }, 60s)) << a_->log_text();

    // 495 characters plus the tag "abcdef" appended as " #abcdef" (8 characters) make 503, over
    // the 500 limit. The 492-character note further down makes exactly 500 and is accepted.
    const std::string note495(495, 'n');
    // {"text":""} is 11 bytes, so this body is exactly 65536 bytes. It passes the body size check,
    // which refuses 65537 bytes with 413, and is then refused by the note length check instead.
    const std::string big_note = Json{{"text", std::string(65'536 - 11, 'x')}}.dump();
    ASSERT_EQ(big_note.size(), 65'536u);
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back("t" + std::to_string(i));

    // Upper-cases the room id to prove that ids are matched case-sensitively. If upper-casing
    // changes nothing (an id with no lowercase letters), an "X" is appended so the path still
    // names a room that does not exist.
    std::string other_case = room_;
    for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (other_case == room_) other_case += "X";

    struct Case {
        std::string method, path, body;
        std::optional<std::string> token;
        int status;
        // In each case the status is checked for every answer. The error text is checked only when
        // it is non-empty; otherwise the JSON content type is checked.
        std::string error;  // "" when the answer is no refusal
    };
    // The refusals cover the token, unknown or pending rooms, path traversal in the recording id,
    // the method, body size and each field rule of notes and the board. They are followed by one
    // plain read of every GET route.
    const std::vector<Case> cases = {
        {"GET", "/v1", "", "", 401, "Send the token as: Authorization: Bearer <token>."},
        {"GET", room, "", std::string(48, '0'), 401, "Send the token as: Authorization: Bearer <token>."},
        {"GET", "/v1/rooms/nope/recordings", "", {}, 404, "No such room."},
        {"GET", "/v1/rooms/" + other_case + "/board", "", {}, 404, "No such room."},
        {"GET", "/v1/rooms/pending-" + a_->id() + "/board", "", {}, 404, "No such room."},
        {"GET", room + "/recordings/nope", "", {}, 404, "No such recording."},
        {"GET", room + "/recordings/..%2F..%2Fkey.bin/events", "", {}, 404, "No such recording."},
        {"GET", rec + "/voices/" + std::string(64, 'e'), "", {}, 404, "No voice of that member in this recording."},
        {"POST", "/v1/diagnostics", "", {}, 405, "Method not allowed."},
        {"POST", rec + "/events", std::string(65'537, ' '), {}, 413, "The request body is too large."},
        {"POST", rec + "/events", big_note, {}, 400, "A note is at most 500 characters."},
        {"POST", rec + "/events", "[]", {}, 400, "Send a JSON object."},
        {"POST", rec + "/events", R"({"kind":"Note","text":"x"})", {}, 400, "kind must be note or mark."},
        {"POST", rec + "/events", R"({"kind":"mark"})", {}, 400, "A mark needs at_s."},
        {"POST", rec + "/events", R"({"text":"x","at_s":-1})", {}, 400, "at_s must be seconds from the start of the recording."},
        {"POST", rec + "/events", R"({"text":"x","at_s":"12"})", {}, 400, "at_s must be seconds from the start of the recording."},
        {"POST", rec + "/events", R"({"text":"x","at_s":604800.5})", {}, 400, "at_s must be seconds from the start of the recording."},
        {"POST", rec + "/events", R"({"text":5})", {}, 400, "text must be a string."},
        {"POST", rec + "/events", R"({"text":"x","tags":"a"})", {}, 400, "tags must be a list of words."},
        {"POST", rec + "/events", Json{{"text", "x"}, {"tags", seventeen}}.dump(), {}, 400, "Too many tags."},
        {"POST", rec + "/events", R"({"text":"  \t "})", {}, 400, "Write something first."},
        {"POST", rec + "/events", Json{{"text", note495}, {"tags", {"abcdef"}}}.dump(), {}, 400, "A note is at most 500 characters."},
        {"PUT", room + "/board", R"({"text":"\n \t"})", {}, 400, "Write something first."},
        {"PUT", room + "/board", Json{{"text", std::string(4001, 'b')}}.dump(), {}, 400, "The game plan is at most 4000 characters."},
        {"PUT", room + "/board", R"({"text":5})", {}, 400, "text must be a string."},
        {"GET", "/v1", "", {}, 200, ""},
        {"GET", "/v1/status", "", {}, 200, ""},
        {"GET", "/v1/rooms", "", {}, 200, ""},
        {"GET", room + "/recordings", "", {}, 200, ""},
        {"GET", rec, "", {}, 200, ""},
        {"GET", rec + "/events?kind=note", "", {}, 200, ""},
        {"GET", rec + "/chapters", "", {}, 200, ""},
        {"GET", room + "/board", "", {}, 200, ""},
        {"GET", room + "/plugins", "", {}, 200, ""},
        {"GET", "/v1/diagnostics", "", {}, 200, ""},
    };
    for (const Case& c : cases) {
        ApiAnswer a = call(*a_, c.method, c.path, c.body, c.token);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body.substr(0, 200);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(a), c.error) << c.method << " " << c.path;
        } else {
            // Answers that are not refusals must be JSON declared as UTF-8.
            EXPECT_EQ(a.type, "application/json; charset=utf-8") << c.path;
        }
    }

    // The reference text: its exact bytes without a token, naming the default port though A
    // listens on another.
    ApiAnswer reference = call(*a_, "GET", "/llms.txt?x=1", "", "");
    EXPECT_EQ(reference.status, 200);
    EXPECT_EQ(reference.type, "text/plain; charset=utf-8");
    // The comparison sits inside EXPECT_TRUE, so a mismatch is reported without printing both long
    // texts.
    EXPECT_TRUE(reference.body == api_reference_text());
    // A listens on a port other than 47625, so the 47625 found in the text cannot come from A's
    // own address.
    EXPECT_NE(a_->port(), 47625);
    EXPECT_NE(reference.body.find("127.0.0.1:47625"), std::string::npos);

    // What the reads say of A, its room and its recording.
    Json app = call(*a_, "GET", "/v1").json;
    EXPECT_EQ(app["app"], "qo-mirrowen");
    EXPECT_EQ(app["id"], a_->id());
    EXPECT_EQ(app["room"], room_);
    Json rooms = call(*a_, "GET", "/v1/rooms").json;
    ASSERT_EQ(rooms["rooms"].size(), 1u);
    EXPECT_EQ(rooms["rooms"][0]["id"], room_);
    EXPECT_EQ(rooms["rooms"][0]["active"], true);
    Json one = call(*a_, "GET", rec).json;
    EXPECT_EQ(one["id"], made.set);
    EXPECT_EQ(one["kind"], "play");
    EXPECT_EQ(one["recording"], false);
    // A recording read carries no "of" field here.
    EXPECT_FALSE(one.contains("of"));
    ASSERT_EQ(one["members"].size(), 1u);
    EXPECT_EQ(one["members"][0]["id"], a_->id());
    EXPECT_EQ(one["members"][0]["voice_only"], false);
    EXPECT_TRUE(one["end_ms"].is_number_integer());
    EXPECT_GT(one["length_s"].get<double>(), 3.0);
    Json list = call(*a_, "GET", room + "/recordings").json;
    ASSERT_EQ(list["recordings"].size(), 1u);
    // The list entry of the only recording must equal its single read field for field.
    EXPECT_EQ(list["recordings"][0], one);

    // The voice is each capture's init.mp4 and pieces back to back.
    const fs::path m = made.folder(*a_, room_, "m");
    // The expected bytes are init.mp4 followed by the pieces numbered from 1, stopping at the
    // first number with no file.
    std::string expected = read_file_text(m / "init.mp4");
    for (uint32_t n = 1; fs::exists(m / piece_name(n)); ++n) expected += read_file_text(m / piece_name(n));
    // Proves at least one piece was appended, so the comparison is not of init.mp4 alone.
    EXPECT_GT(expected.size(), read_file_text(m / "init.mp4").size());
    ApiAnswer voice = call(*a_, "GET", rec + "/voices/" + a_->id());
    EXPECT_EQ(voice.status, 200);
    EXPECT_EQ(voice.type, "audio/mp4");
    EXPECT_EQ(voice.body.size(), expected.size());
    EXPECT_TRUE(voice.body == expected);

    // A status with B online and idle.
    EXPECT_TRUE(eventually([&] {
        // Retried until B is listed at all and is both idle and online. A member missing from the
        // list answers false rather than failing.
        const Json status = call(*a_, "GET", "/v1/status").json;
        for (const Json& member : field(status, "members")) {
            if (field(member, "id") == b_->id()) return field(member, "state") == "idle" && field(member, "online") == true;
        }
        return false;
    }, 30s));

    // A note posted on A: answered with its key and tags, listed by B.
    const std::string note492(492, 'k');
    // 492 characters plus " #abcdef" make exactly 500.
    ApiAnswer posted = call(*a_, "POST", rec + "/events", Json{{"text", note492}, {"tags", {"abcdef"}}, {"at_s", 1.25}}.dump());
    ASSERT_EQ(posted.status, 201) << posted.body;
    EXPECT_EQ(posted.json["text"].get<std::string>().size(), 500u);
    EXPECT_EQ(posted.json["tags"], Json::array({"abcdef"}));
    // at_s is answered rounded to a tenth of a second: 1.25 becomes 1.3.
    EXPECT_EQ(posted.json["at_s"], 1.3);
    EXPECT_EQ(posted.json["values"], nullptr);
    // Event keys start with the id of the PC that wrote them, followed by "/".
    const std::string key = posted.json["key"];
    EXPECT_EQ(key.rfind(a_->id() + "/", 0), 0u);
    // Tags are appended to the text with a '#' each, and a tag that already starts with '#' keeps
    // a single one: "Rotate" and "#ring" give "Late rotate #Rotate #ring".
    ApiAnswer mark = call(*a_, "POST", rec + "/events", R"({"kind":"mark","at_s":0,"text":"Late rotate","tags":["Rotate","#ring"]})");
    ASSERT_EQ(mark.status, 201) << mark.body;
    EXPECT_EQ(mark.json["text"], "Late rotate #Rotate #ring");
    // "%23ROTATE" decodes to "#ROTATE" and still finds the mark tagged "Rotate": the tag filter
    // ignores case and a leading '#'.
    EXPECT_EQ(call(*a_, "GET", rec + "/events?tag=%23ROTATE").json["events"].size(), 1u);
    // Unlike the tag filter, kind=NOTE lists no event at all, though a note exists.
    EXPECT_EQ(call(*a_, "GET", rec + "/events?kind=NOTE").json["events"].size(), 0u);
    // The note written on A must reach B, which lists it under the same key.
    EXPECT_TRUE(eventually([&] {
        const Json events = call(*b_, "GET", rec + "/events").json;
        for (const Json& e : field(events, "events")) {
            if (field(e, "key") == key) return true;
        }
        return false;
    }, 60s));

    // The team card, then a room that is not open.
    ApiAnswer board = call(*a_, "PUT", room + "/board", R"({"text":"# Plan\r\nRotate early. "})");
    ASSERT_EQ(board.status, 200) << board.body;
    EXPECT_EQ(board.json["text"], "# Plan\nRotate early. ");
    EXPECT_EQ(board.json["author"], a_->id());
    EXPECT_TRUE(board.json["updated_ms"].is_number_integer());
    EXPECT_EQ(call(*a_, "GET", room + "/board").json, board.json);
    // Writing the board adds no event to the recording.
    EXPECT_EQ(call(*a_, "GET", rec + "/events?kind=board").json["events"].size(), 0u);

    // B goes away: A shows it offline.
    b_->stop();
    // Once B is stopped, A must eventually show it with the state "offline".
    EXPECT_TRUE(eventually([&] {
        const Json status = call(*a_, "GET", "/v1/status").json;
        for (const Json& member : field(status, "members")) {
            if (field(member, "id") == b_->id()) return field(member, "state") == "offline";
        }
        return false;
    }, 60s));

    // With the room closed, writes are refused, while reads of the board still answer.
    ASSERT_EQ(a_->op("close_room", Json{{"id", room_}}).status, 200);
    EXPECT_EQ(call(*a_, "POST", rec + "/events", R"({"text":"x"})").status, 409);
    EXPECT_EQ(error_of(call(*a_, "PUT", room + "/board", R"({"text":"x"})")), "Join a room first.");
    // Validation of the body comes before the room check: a bad kind still gets 400, not 409.
    EXPECT_EQ(call(*a_, "POST", rec + "/events", R"({"kind":"Note"})").status, 400);
    EXPECT_EQ(call(*a_, "GET", room + "/board").status, 200);
}

}  // namespace
}  // namespace qvn::e2e
