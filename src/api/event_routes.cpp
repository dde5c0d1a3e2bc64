// The events and the team card of a room, the diagnostics report, and the table of these routes.

#include <algorithm>
#include <cmath>

#include "api/room_routes.hpp"
#include "app/app.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "base/words.hpp"
#include "jobs/analysis_state.hpp"
#include "jobs/descriptions.hpp"
#include "notes/board.hpp"
#include "notes/events.hpp"
#include "notes/mentions.hpp"
#include "notes/room_events.hpp"
#include "roomlog/event_read.hpp"
#include "rooms/recording_span.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace {

// Checked on the assembled text, after missing tags were appended as hashtags, so those hashtags
// count toward the limit.
constexpr size_t note_max_chars = 500;
constexpr size_t tag_words_max = 16;
// Bounding at_s keeps the microsecond offset computed in post_event far inside the int64 range.
constexpr double at_s_max = 604800;
const char* const at_s_refusal = "at_s must be seconds from the start of the recording.";
const char* const tags_refusal = "tags must be a list of words.";
const char* const write_first = "Write something first.";

// Only JSON integers count: 1.5 and strings give nullopt, and an unsigned value above INT64_MAX
// gives nullopt instead of wrapping. The unsigned branch comes first because such values cannot be
// read as int64.
std::optional<int64_t> integer_of(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Returns a copy, and null for a missing key, so callers can put the result straight into a
// response.
Json field_or_null(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// Only leading hashes go: "##go#x" becomes "go#x".
std::string strip_hashes(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == '#') ++i;
    return std::string(text.substr(i));
}

// A known extension's id wins and its described name is returned; otherwise the plugin's own
// "name" field, or null. Anything that is not an object gives null.
Json plugin_name(const Json& plugin) {
    if (!plugin.is_object()) return nullptr;
    auto id = plugin.find("id");
    if (id != plugin.end() && id->is_string()) {
        for (const ext::Extension& e : described_extensions()) {
            if (e.id == id->get_ref<const std::string&>()) return e.name;
        }
    }
    return field_or_null(plugin, "name");
}

// The caller has already stripped and lower-cased tag, so only the event's tags are lower-cased
// here; an event without a tags array matches no tag.
bool tag_matches(const std::optional<std::string>& tag, const Json& event) {
    if (!tag) return true;
    auto tags = event.find("tags");
    if (tags == event.end() || !tags->is_array()) return false;
    return std::any_of(tags->begin(), tags->end(), [&](const Json& t) {
        return t.is_string() && lower_case_text(t.get_ref<const std::string&>()) == *tag;
    });
}

// The body's `text`: a string, or "" when null or absent.
std::variant<std::string, ApiResponse> body_text(const Json& body) {
    auto text = body.find("text");
    if (text == body.end() || text->is_null()) return std::string();
    // A number or other non-string text is refused rather than converted.
    if (!text->is_string()) return error_response(400, "text must be a string.");
    return text->get<std::string>();
}

}  // namespace

// Missing or non-integer times give null. Seconds are rounded to one decimal: start + 1,234,567 µs
// gives 1.234567, then round(12.34567) / 10 = 1.2.
Json seconds_from_start(const RoomRecording& recording, const Json& t_us) {
    auto t = integer_of(t_us);
    if (!t) return nullptr;
    // The difference saturates: member times may be anything.
    double seconds = static_cast<double>(sub_saturating(*t, recording_start_us(recording))) / 1'000'000.0;
    return std::round(seconds * 10.0) / 10.0;
}

// Builds the public shape of one event: local_us becomes at_s, end_us becomes to_s, and the raw
// "file" field appears as member only when it is a string.
Json event_json(const ApiRoomContext& context, const RoomRecording& recording, const Json& event) {
    const Json author = field_or_null(event, "author");
    const Json file = field_or_null(event, "file");
    const auto& names = context.view.names;
    return Json{{"at_s", seconds_from_start(recording, field_or_null(event, "local_us"))},
                {"author", author},
                {"author_name", member_name(names, author.is_string() ? author.get<std::string>() : std::string())},
                {"id", field_or_null(event, "id")},
                {"key", field_or_null(event, "key")},
                {"kind", field_or_null(event, "kind")},
                {"member", file.is_string() ? file : Json(nullptr)},
                {"member_name", file.is_string() ? Json(member_name(names, file.get<std::string>())) : Json(nullptr)},
                {"mentions", field_or_null(event, "mentions")},
                {"plugin", plugin_name(field_or_null(event, "plugin"))},
                {"tags", field_or_null(event, "tags")},
                {"text", field_or_null(event, "text")},
                {"to_s", seconds_from_start(recording, field_or_null(event, "end_us"))},
                {"values", field_or_null(event, "values")}};
}

// Repeated kind or tag parameters are ignored after the first. The tag is compared without leading
// hashes and without case, so "tag=%23Goal" matches a tag "goal".
ApiResponse get_events(const ApiRoomContext& context, const RoomRecording& recording,
                       const std::vector<std::pair<std::string, std::string>>& query) {
    std::optional<std::string> kind;
    std::optional<std::string> tag;
    for (const auto& [k, v] : query) {
        if (k == "kind" && !kind) kind = v;
        if (k == "tag" && !tag) tag = lower_case_text(strip_hashes(v));
    }
    Json list = Json::array();
    for (const Json& event : room_events(context.digests)) {
        if (!event_in_recording(event, recording)) continue;
        const Json event_kind = field_or_null(event, "kind");
        if (kind) {
            if (!event_kind.is_string() || event_kind.get_ref<const std::string&>() != *kind) continue;
        } else if (event_kind == "board" || event_kind == "drawing") {
            continue;
        }
        if (!tag_matches(tag, event)) continue;
        list.push_back(event_json(context, recording, event));
    }
    return json_response(Json{{"events", list}});
}

// Validates the body, writes one event record to the room's log, then reads the logs again and
// answers 201 with the stored event in the same shape GET /events uses.
ApiResponse post_event(App& app, const ApiRoomContext& context, const RoomRecording& recording, std::string_view raw) {
    auto parsed = parse_json_object(raw);
    if (auto* refusal = std::get_if<ApiResponse>(&parsed)) return *refusal;
    const Json& body = std::get<Json>(parsed);

    std::string kind = "note";
    // A kind that is absent or not a string leaves the default "note" in place.
    if (auto k = body.find("kind"); k != body.end() && k->is_string()) {
        kind = k->get<std::string>();
        if (kind != "note" && kind != "mark") return error_response(400, "kind must be note or mark.");
    }

    std::optional<int64_t> offset_us;
    if (auto at = body.find("at_s"); at != body.end() && !at->is_null()) {
        if (!at->is_number()) return error_response(400, at_s_refusal);
        const double seconds = at->get<double>();
        if (!std::isfinite(seconds) || seconds < 0 || seconds > at_s_max) return error_response(400, at_s_refusal);
        // 1.5 seconds becomes 1,500,000 µs; rounding keeps values like 0.1 from landing one
        // microsecond short.
        offset_us = static_cast<int64_t>(std::round(seconds * 1'000'000.0));
    }
    // A note without at_s gets no t_us and is tied to the recording as a whole; a mark is a point
    // in time and cannot be.
    if (kind == "mark" && !offset_us) return error_response(400, "A mark needs at_s.");

    auto raw_text = body_text(body);
    if (auto* refusal = std::get_if<ApiResponse>(&raw_text)) return *refusal;
    // No length cap is applied here; the length is checked only after tags are appended.
    const std::string text = filter_text(std::get<std::string>(raw_text), SIZE_MAX);

    // words keeps each tag's original spelling for the text; lowered holds the same tags
    // lower-cased, index for index, for duplicate tests.
    std::vector<std::string> words;
    std::vector<std::string> lowered;
    if (auto tags = body.find("tags"); tags != body.end() && !tags->is_null()) {
        if (!tags->is_array()) return error_response(400, tags_refusal);
        for (const Json& element : *tags) {
            if (!element.is_string()) return error_response(400, tags_refusal);
            std::u32string kept;
            // Only letters, digits, "_" and "-" survive: "#C++ fix" becomes "Cfix"; a tag left
            // empty is skipped, not refused.
            for (char32_t c : to_chars(strip_hashes(element.get_ref<const std::string&>()))) {
                if (is_alphanumeric(c) || c == U'_' || c == U'-') kept.push_back(c);
            }
            if (kept.empty()) continue;
            std::string word = from_chars(kept);
            std::string lower = lower_case_text(word);
            // Duplicates are found without case: for ["Goal", "goal"] only "Goal" is kept.
            if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) continue;
            words.push_back(std::move(word));
            lowered.push_back(std::move(lower));
        }
        // The limit counts tags left after empties and duplicates are dropped, so a longer list of
        // repeats can pass.
        if (words.size() > tag_words_max) return error_response(400, "Too many tags.");
    }

    std::vector<std::string> present;
    // Hashtags the text already has are not appended again: text "nice #Goal" with tags ["goal",
    // "save"] becomes "nice #Goal #save".
    for (const std::string& t : tags_in_text(text)) present.push_back(lower_case_text(t));
    std::string assembled = text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (std::find(present.begin(), present.end(), lowered[i]) != present.end()) continue;
        if (!assembled.empty()) assembled += ' ';
        assembled += "#" + words[i];
    }
    // Only a note must have text; a mark may be empty once it has a time.
    if (kind == "note" && assembled.empty()) return error_response(400, write_first);
    if (char_count(assembled) > note_max_chars) {
        return error_response(400, "A note is at most " + std::to_string(note_max_chars) + " characters.");
    }

    Json target = Json{{"set", recording.id}};
    if (offset_us) target["t_us"] = add_saturating(recording_start_us(recording), *offset_us);

    // The room is checked before an id is taken, so a closed room answers 409 and consumes no id.
    if (Status open = require_open_room(app, context.view.id); !open) return error_response(409, open.error());
    // Ids come from the log's own generator, so two quick notes never share one.
    const int64_t id = next_event_id(app, context.view.id);
    Json record = make_event_record(id, kind, assembled, target, nullptr);
    // Mentions are resolved only for notes, against the room's member names.
    if (kind == "note") record = mentions_in_text(std::move(record), context.view.names);
    record["source"] = "ai";
    if (Status written = append_event_record(app, context.view.id, record); !written) {
        return error_response(500, written.error());
    }

    const std::string key = own_id_text(app) + "/" + std::to_string(id);
    // context.digests was read before the write, so the logs are read again to see the new record.
    ApiRoomContext fresh{context.view, member_log_digests(app, context.view.id)};
    for (const Json& event : room_events(fresh.digests)) {
        if (!event_in_recording(event, recording)) continue;
        auto k = event.find("key");
        // The stored event is found by key, own id then "/" then the event id, so the answer shows
        // what other readers will see.
        if (k != event.end() && k->is_string() && k->get_ref<const std::string&>() == key) {
            ApiResponse answer = json_response(event_json(fresh, recording, event));
            answer.status = 201;
            return answer;
        }
    }
    // Reached when the reread does not surface the key inside this recording, even though the
    // append reported success.
    return error_response(500, "The event was not found after writing it.");
}

// Takes the first card build_board marks "team"; with none, team stays an empty object and every
// field of the answer is null.
Json get_board(const ApiRoomContext& context) {
    std::vector<Json> cards = build_board(room_events(context.digests), {});
    Json team = Json::object();
    for (const Json& card : cards) {
        if (card.value("card", Json()) == "team") {
            team = card;
            break;
        }
    }
    const Json by = field_or_null(team, "by");
    Json updated = nullptr;
    // at_us is microseconds; integer division gives milliseconds, e.g. 1,700,000,123,456 becomes
    // 1,700,000,123.
    if (auto at = integer_of(field_or_null(team, "at_us"))) updated = *at / 1000;
    return Json{{"author", by.is_string() ? by : Json(nullptr)},
                {"author_name", by.is_string() ? Json(member_name(context.view.names, by.get<std::string>())) : Json(nullptr)},
                {"text", field_or_null(team, "text")},
                {"updated_ms", updated}};
}

ApiResponse put_board(App& app, const ApiRoomContext& context, std::string_view raw) {
    auto parsed = parse_json_object(raw);
    if (auto* refusal = std::get_if<ApiResponse>(&parsed)) return *refusal;
    auto raw_text = body_text(std::get<Json>(parsed));
    if (auto* refusal = std::get_if<ApiResponse>(&raw_text)) return *refusal;
    // White space alone is refused, but the text is stored as cleaned, untrimmed.
    const std::string text = clean_text(std::get<std::string>(raw_text), SIZE_MAX, note_allows);
    if (trim_white_space(text).empty()) return error_response(400, write_first);
    if (char_count(text) > card_text_max_chars) {
        return error_response(400, "The game plan is at most " + std::to_string(card_text_max_chars) + " characters.");
    }
    if (Status open = require_open_room(app, context.view.id); !open) return error_response(409, open.error());
    const int64_t id = next_event_id(app, context.view.id);
    // The record has an empty target and the card and md attributes, which is how build_board
    // picks it out as the team card.
    Json record = make_event_record(id, "board", text, Json::object(), Json{{"card", "team"}, {"md", true}});
    // A lost game plan must not look saved.
    if (Status written = append_event_record(app, context.view.id, record); !written) {
        return error_response(500, written.error());
    }
    // The answer is built from logs read after the write, so it reflects the stored card, not the
    // request body.
    return json_response(get_board(ApiRoomContext{context.view, member_log_digests(app, context.view.id)}));
}

// The first "everyone" parameter decides, even when its value is empty.
std::optional<std::string> query_everyone(const std::vector<std::pair<std::string, std::string>>& query) {
    for (const auto& [k, v] : query) {
        if (k == "everyone") return v;
    }
    return std::nullopt;
}

ApiResponse get_diagnostics(App& app, const std::vector<std::pair<std::string, std::string>>& query) {
    auto value = query_everyone(query);
    // Only "1" and "true" turn it on; "yes" or "TRUE" leave it off.
    const bool everyone = value && (*value == "1" || *value == "true");
    auto& hook = api_hooks().diagnostics_text;
    // Without an installed hook the fixed text is still sent with status 200.
    std::string text = hook ? hook(app, everyone) : std::string("The diagnostics report is not available.");
    return json_response(Json{{"text", text}});
}

// Created on first use and shared by the whole process; hooks set once here are seen by every
// later request.
ApiHooks& api_hooks() {
    static ApiHooks hooks;
    return hooks;
}

}  // namespace qvn
