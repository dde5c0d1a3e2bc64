// The route table of the reads and writes under /v1: each route finds its room and recording
// before its handler runs.

#include "api/room_routes.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "base/values.hpp"
#include "jobs/analysis_state.hpp"

namespace qvn {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The result of look_up: the room context and, for recording routes, all of the room's recordings
// plus the index of the one asked for. recording() points into that vector, so it is valid only
// while this Found lives and the vector is not changed.
struct Found {
    ApiRoomContext context;
    std::vector<RoomRecording> recordings;
    size_t index = 0;  // of the recording in `recordings`
    const RoomRecording* recording() const { return &recordings[index]; }
};

// The room of segment 2 and, when `with_recording`, the recording of segment 4; else the refusal.
std::variant<Found, ApiResponse> look_up(App& app, const std::vector<std::string>& segments, bool with_recording) {
    // The room list is rebuilt on each request, so a route sees the rooms as they are at that
    // moment. segments[2] is the {room} place and segments[4] the {recording} place.
    std::vector<ApiRoomView> views = api_room_list(app);
    const ApiRoomView* view = find_api_room(views, segments[2]);
    if (!view) return error_response(404, "No such room.");
    Found found{api_room_context(app, *view), {}, 0};
    if (!with_recording) return found;
    // Recordings are loaded only for routes that name one. The whole list is kept, and the handler
    // reaches the match through the index.
    found.recordings = api_recordings(found.context);
    auto it = std::find_if(found.recordings.begin(), found.recordings.end(),
                           [&](const RoomRecording& r) { return r.id == segments[4]; });
    if (it == found.recordings.end()) return error_response(404, "No such recording.");
    found.index = static_cast<size_t>(it - found.recordings.begin());
    return found;
}

using RoomHandler = std::function<ApiResponse(const ApiCall&, Found&)>;

// A pattern of five or more segments counts as naming a recording. That holds for every pattern
// below: each one with {recording} has it at index 4, and each shorter one has none.
ApiRoute room_route(App& app, std::vector<std::string> pattern, std::vector<std::string> methods, RoomHandler handler) {
    const bool with_recording = pattern.size() >= 5;
    return ApiRoute{std::move(pattern), std::move(methods),
                    [&app, with_recording, handler = std::move(handler)](const ApiCall& call) {
                        auto found = look_up(app, call.segments, with_recording);
                        // The refusal is returned before the handler runs, so handlers can take
                        // the room, and the recording where the route names one, as found.
                        if (auto* refusal = std::get_if<ApiResponse>(&found)) return *refusal;
                        return handler(call, std::get<Found>(found));
                    }};
}

}  // namespace

std::vector<ApiRoute> room_routes(App& app) {
    std::vector<ApiRoute> routes;
    // Routes without a {room} place skip look_up altogether.
    routes.push_back({{"v1"}, {"GET"}, [&app](const ApiCall&) { return json_response(get_app_info(app)); }});
    routes.push_back({{"v1", "status"}, {"GET"}, [&app](const ApiCall&) { return get_status(app); }});
    routes.push_back({{"v1", "rooms"}, {"GET"}, [&app](const ApiCall&) {
                          return json_response(Json{{"rooms", room_list_json(api_room_list(app))}});
                      }});
    routes.push_back({{"v1", "diagnostics"}, {"GET"},
                      [&app](const ApiCall& call) { return get_diagnostics(app, call.request.query); }});
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "board"}, {"GET", "PUT"},
                                [&app](const ApiCall& call, Found& f) {
                                    // PUT writes the board; any other method that reaches this
                                    // handler gets the board read.
                                    if (call.request.method == "PUT") return put_board(app, f.context, call.request.body);
                                    return json_response(get_board(f.context));
                                }));
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "plugins"}, {"GET"}, [&app](const ApiCall&, Found& f) {
        return json_response(get_room_plugins(f.context, room_plugins_list(app, f.context.view.id)));
    }));
    // The extras and one "now" are taken once for the whole list, so every recording's open length
    // is measured to the same moment.
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "recordings"}, {"GET"}, [&app](const ApiCall&, Found& f) {
        auto recordings = api_recordings(f.context);
        RecordingExtras extras = api_recording_context(app, f.context);
        const int64_t now = corrected_now_us();
        Json list = Json::array();
        for (const RoomRecording& r : recordings) list.push_back(recording_json(f.context, r, extras, now));
        return json_response(Json{{"recordings", list}});
    }));
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "recordings", "{recording}"}, {"GET"},
                                [&app](const ApiCall&, Found& f) {
                                    RecordingExtras extras = api_recording_context(app, f.context);
                                    // The extras are still gathered for the whole room, even when
                                    // only one recording is answered.
                                    return json_response(recording_json(f.context, *f.recording(), extras, corrected_now_us()));
                                }));
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "recordings", "{recording}", "events"}, {"GET", "POST"},
                                [&app](const ApiCall& call, Found& f) {
                                    if (call.request.method == "POST") {
                                        return post_event(app, f.context, *f.recording(), call.request.body);
                                    }
                                    return get_events(f.context, *f.recording(), call.request.query);
                                }));
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "recordings", "{recording}", "chapters"}, {"GET"},
                                [](const ApiCall&, Found& f) {
                                    return get_chapters(f.context.digests, *f.recording(), corrected_now_us());
                                }));
    routes.push_back(room_route(app, {"v1", "rooms", "{room}", "recordings", "{recording}", "voices", "{member}"},
                                {"GET"}, [&app](const ApiCall& call, Found& f) {
                                    // segments[6] is the {member} place, compared with the
                                    // players' owner ids.
                                    auto voice = get_voice(app, f.context.view.id, *f.recording(), call.segments[6]);
                                    if (!voice) return error_response(404, "No voice of that member in this recording.");
                                    // The voice bytes go out raw as audio/mp4, not as JSON.
                                    return ApiResponse{200, "audio/mp4", std::move(*voice)};
                                }));
    return routes;
}

}  // namespace qvn
