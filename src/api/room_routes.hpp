#pragma once
// The local API's routes over this PC and its rooms: what it is, who is online, the rooms, their
// recordings, voices, chapters, extensions, events and team card, and the diagnostics report.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "api/server.hpp"
#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// One room as the API sees it, made fresh for every request.
struct ApiRoomView {
    std::string id;
    std::string name;
    std::vector<std::pair<std::string, bool>> members;  // (id, online) in stored order
    std::map<std::string, std::string> names;
    std::set<std::string> online;
    bool active = false;
};

struct ApiRoomContext {
    ApiRoomView view;
    std::vector<MemberDigest> digests;
};

Json get_app_info(App& app);
ApiResponse get_status(App& app);
std::vector<ApiRoomView> api_room_list(App& app);
Json room_list_json(const std::vector<ApiRoomView>& views);
// Exact bytes; a room waiting for approval never matches.
const ApiRoomView* find_api_room(const std::vector<ApiRoomView>& views, std::string_view id);
ApiRoomContext api_room_context(App& app, const ApiRoomView& view);

// Newest first, each part's `online` from the view.
std::vector<RoomRecording> api_recordings(const ApiRoomContext& context);
struct RecordingExtras {
    std::map<std::string, Json> watch;     // recording id -> watch entries
    std::map<std::string, Json> analysis;  // recording id -> analysis list
};
RecordingExtras api_recording_context(App& app, const ApiRoomContext& context);
Json recording_json(const ApiRoomContext& context, const RoomRecording& recording, const RecordingExtras& extras,
                    int64_t now_us);
std::optional<std::string> get_voice(App& app, std::string_view room_id, const RoomRecording& recording,
                                     std::string_view member);
ApiResponse get_chapters(const std::vector<MemberDigest>& digests, const RoomRecording& recording, int64_t now_us);
Json get_room_plugins(const ApiRoomContext& context, const Json& extensions);

// round(seconds x 10) / 10 of (t - start), halves away from zero.
Json seconds_from_start(const RoomRecording& recording, const Json& t_us);
Json event_json(const ApiRoomContext& context, const RoomRecording& recording, const Json& event);
ApiResponse get_events(const ApiRoomContext& context, const RoomRecording& recording,
                       const std::vector<std::pair<std::string, std::string>>& query);
ApiResponse post_event(App& app, const ApiRoomContext& context, const RoomRecording& recording, std::string_view body);

Json get_board(const ApiRoomContext& context);
ApiResponse put_board(App& app, const ApiRoomContext& context, std::string_view body);

// The first "everyone" pair's value.
std::optional<std::string> query_everyone(const std::vector<std::pair<std::string, std::string>>& query);
ApiResponse get_diagnostics(App& app, const std::vector<std::pair<std::string, std::string>>& query);

// Plugged in at start by the diagnostics code; unset: the report says it is not available.
struct ApiHooks {
    std::function<std::string(App&, bool everyone)> diagnostics_text;
};
ApiHooks& api_hooks();

// Every route but POST /v1/ops/{name}.
std::vector<ApiRoute> room_routes(App& app);

}  // namespace qvn
