// The reference text of the local API, for AI agents and programs. The layout is fixed: route
// lines start entries, their lines are indented by two blanks, a blank line ends an entry; the
// api_reference operation parses it that way.

#include "api/switch_ops.hpp"

namespace qvn {

namespace {

// The reference text is one raw string, so route lines, the two-blank indents and the blank lines
// that end entries stay exactly as the api_reference operation parses them. Changing an entry's
// indent or its blank lines changes what that operation returns. The port it names matches
// default_api_port, the token file matches api_file_name, and the Host and LAN rules match the
// ones described in lifecycle.hpp, so a change to any of these needs the text changed with it.
constexpr std::string_view text = R"REF(# Qo Mirrowen

Qo Mirrowen is a desktop app where a team records its games and reviews them together. A room holds the team's recordings with their events (notes, marks and analysis results) and the game plan, a board of short Markdown cards.

This file describes the local HTTP API. With it an AI agent or a program can read the recordings and do everything the window does, except open windows. Whatever you write is shared with the whole room.

## Turn it on

The API is off by default. A person turns it on in the settings (Settings > API > Local API), or starts the application with --api (or QVN_API=1), which also turns it on in the settings for later starts. The address is http://127.0.0.1:47625. The settings page's "Copy token" puts the token on the clipboard. While the API runs, the address and the token are also in api.json in the data folder ($XDG_DATA_HOME/dev.qo-mirrowen.app, usually ~/.local/share/dev.qo-mirrowen.app), readable by the current user only (mode 0600). The token is secret: never print it into notes or the game plan.

## Rules

- Every request except GET /llms.txt needs the header Authorization: Bearer <token>.
- By default the API listens on 127.0.0.1 only. With the setting for devices on the same network it listens on every address of the PC, and the settings page shows its LAN address and a QR code of {"address", "token"} for a phone; no firewall question is asked. Connections from outside this PC and the local network (private, link-local and 100.64.0.0/10 addresses) are refused. It is plain HTTP, so others on the same LAN could see the token. The Host header must be 127.0.0.1:47625, localhost:47625 or, on the LAN, one of the PC's own IPv4 addresses with the port. There is no CORS.
- JSON in, JSON out (UTF-8). Errors are {"error": "..."} with the status 400, 401, 403, 404, 405, 409, 413, 431, 500 or 503.
- Times in a recording are seconds from its start (at_s, from_s, to_s, rounded to 0.1). Clock times are milliseconds since 1970 (start_ms, end_ms).
- Reads work for every room on this PC, and so do the operations that take {room, set}. The other operations act on the room that is open in the application. Events and the board are written only to the open room once this PC is a member of it (409 otherwise); open a room with enter_room.
- Operations run at once, without the window's confirmations. delete_set, delete_set_everywhere, remove_room and reset with keep_rooms false delete recordings or the application's data with no undo, and remove_peer removes a member for good: call them only when the person asked for exactly that. The token gives the same control as the window.
- Limits: a note is at most 500 characters, a game plan card at most 4000, a request body at most 64 kB. A note added through the API is shown with a robot icon in place of the author's picture, and a person can delete all of them at once. "#tag" in a note's text tags it (or send tags). "@name" of a room member mentions them, keeping the member id and the written name.
- Paths are on this PC (written like /home/you/videos/scrim). A recording leaves through export_folder as a folder of plain files.

## Read

GET /v1
  {"app":"qo-mirrowen","id":"<64 hex>","name":"Sam","recording":false,"room":"ab12","version":"1.2.3"}; room is the open room or null, recording tells whether this PC takes part in a recording.

GET /v1/status
  {"members":[{"id":"<64 hex>","name":"Sam","online":true,"state":"recording"}],"recording":true,"room":"ab12","state":"recording"}
  The members of the open room in stored order; state is offline, idle, standby (sharing a screen) or recording; members is empty without an open room.

GET /v1/rooms
  {"rooms":[{"active":true,"id":"ab12","members":[{"id":"<64 hex>","name":"Sam","online":true}],"name":"Team"}]}

GET /v1/rooms/{room}/recordings
  {"recordings":[{"analysis":[],"end_ms":1760902200000,"id":"2026-10-19 21-30-00","imported_by":null,"kind":"play","length_s":2700.0,"members":[{"end_ms":1760902200000,"id":"<64 hex>","imported":false,"name":"Sam","start_ms":1760899500000,"voice_only":false}],"recording":false,"start_ms":1760899500000,"title":null}]}
  Newest first; end_ms is null while it is being recorded; kind is play or debrief, and a debrief also has of (the recording it is about) and watch (its Watch Party entries); analysis lists each extension that is on with its state.

GET /v1/rooms/{room}/recordings/{recording}
  One recording as in the list above.

GET /v1/rooms/{room}/recordings/{recording}/voices/{member}
  The member's voice as audio/mp4 bytes (each capture's init segment and pieces, one after another); 404 when that member has none.

GET /v1/rooms/{room}/recordings/{recording}/events[?tag=rotate][&kind=note]
  {"events":[{"at_s":1325.6,"author":"<64 hex>","author_name":"Sam","id":1760900825600000,"key":"<64 hex>/1760900825600000","kind":"note","member":null,"member_name":null,"mentions":[],"plugin":null,"tags":["rotate"],"text":"Late #rotate","to_s":null,"values":null}]}
  Notes, marks and analysis results in time order, those without a time first (at_s null); kind narrows to one kind, tag to one tag (no "#", any case); plugin names the extension of an analysis result, member the player its file belongs to.

GET /v1/rooms/{room}/recordings/{recording}/chapters
  {"chapters":[{"from_s":0.0,"n":1,"name":"Match 1","to_s":1190.5}]}
  The matches that the match extension found, in order; to_s is null for a match still running in a live recording.

GET /v1/rooms/{room}/board
  {"author":"<64 hex>","author_name":"Sam","text":"# Plan\nRotate early.","updated_ms":1760900825600}
  The team card of the game plan, Markdown; text is "" and the rest null while nobody has written it.

GET /v1/rooms/{room}/plugins
  {"plugins":[{"check":null,"crop":null,"failed":0,"id":"apex-matches","left":0,"name":"Matches","on":true,"options":[],"runner":"auto","runner_name":"auto","settings":{},"version":"1.0","view":null,"waiting_for":null,"waiting_for_name":null}]}
  The room's extensions in the room's order; runner is the member who runs them ("auto" lets the room choose); left counts files still to analyse, failed those that failed.

GET /v1/diagnostics[?everyone=true]
  {"text":"..."}
  The diagnostics report of this PC; with everyone=true also the reports of the connected members (this takes a few seconds).

## Write

POST /v1/rooms/{room}/recordings/{recording}/events
  Body {"text":"Late rotate","at_s":1325.6,"tags":["rotate"],"kind":"note"}; kind is note (default) or mark, a mark needs at_s (0 to 604800), tags are added to the text as #words (at most 16).
  Answers 201 with the new event as in GET events; 400 for a bad body, 409 when the room is not open.

PUT /v1/rooms/{room}/board
  Body {"text":"# Plan\nRotate early."}; replaces the team card (Markdown, first line is its title, at most 4000 characters).
  Answers the board as in GET board; other cards are written with put_board_card.

POST /v1/ops/{name}
  The body is the operation's arguments object (empty means {}); 200 with the operation's value, null for most; 404 for an unknown name; 400 {"error": "..."} with the refusal the window would show; long operations answer when done; two operations (install_update, reset) restart the application and end the request without an answer; arguments marked "?" are optional.
  Rooms and invites: create_room {name} -> id; join_room {code}; enter_room {id}; close_room {id}; remove_room {id} (deletes it from this PC); rename_room {name}; set_room_icon {icon} (data URL or ""); create_invite {reuse?} -> code; cancel_invites {}; answer_ask {id, approve}; remove_peer {id} (for good).
  Recording: start_recording {}; stop_recording {}; mark {} (a mark at this moment).
  Capture and devices: list_sources {} -> sources; set_source {source} (null stops sharing); list_mics {} -> mics; set_mic {id}; set_mix {kind, volume?, muted?}; set_quality {id} (light, standard or high); measure_speed {id?} -> speed; check {id?} -> environment check of this PC or a member.
  Settings: set_limit {mbps}; set_relays {urls}; set_export_base {path}; set_codecs {list}; set_name {name}; set_profile {...}; set_language {language}; set_hotkey {action, keys}; set_layout {...}; set_notify_joins {on}; check_update {} -> update; install_update {} (restarts); data_info {} -> sizes; reset {keep_rooms} (restarts); dismiss_recovery {}; crash_seen {}; retry_ffmpeg {}.
  Notes and events: add_event {kind, text, set?, at_s?}; event_action {kind, id, text?} (edit, delete or restore); delete_ai_notes {} (hides the notes written through this API); put_board_card {room, card, text, title?, pos?, gone?, md?, w?, h?}.
  Watch Party: party_on {on}; party_act {...} (play, pause, seek, rate); party_typing {on}; draw {...} (party ink).
  Extensions: room_plugins {} -> list; set_room_plugin {id, on}; set_plugin_runner {id, runner}; set_plugin_order {order}; set_plugin_setting {id, setting, value}; retry_job {room, set, plugin}.
  Windows: set_fullscreen {window, on}.
  Recordings on this PC: delete_set {room, set} (no undo); delete_set_everywhere {room, set} (no undo); download_set {room, set}; cancel_download {room, set}; focus_set {room, set}; export_check {room, set} -> sizes; export_folder {room, set, path} -> folder; export_target {room, set} -> path.
  API: set_api {on, lan?}; new_api_token {} (the old token stops working); api_info {} -> {address, addresses, error, lan, on, qr, token}; api_reference {} -> this text as entries.
  Window UI: ui_commands {cmd} -> commands; ui_state {cmd} -> state; ui_do {cmd, ...}; ui_log {text}.
  Diagnostics and page state: state {since?} -> the window's state; debug_flow {...}; debug_report {} -> text.
  Not available: open_board_window {}, close_board_window {} (they open or close a window; the API cannot).

## Recipes

- Notes: read a recording (GET recordings, events, chapters) and post short notes at the important moments; do not repeat notes that already exist.
- Game plan: read past notes and recordings, then PUT the board with a short plan.
- Videos: call export_folder, then cut the moments into one mp4 with your own tools.

Examples (replace the token and ids):

  curl -H "Authorization: Bearer TOKEN" http://127.0.0.1:47625/v1/rooms
  curl -X POST -H "Authorization: Bearer TOKEN" -H "Content-Type: application/json" -d '{"text":"Late rotate","at_s":1325.6}' "http://127.0.0.1:47625/v1/rooms/ab12/recordings/2026-10-19%2021-30-00/events"
)REF";

}  // namespace

// Returns a view of a string literal, which stays valid for the whole run of the program.
std::string_view api_reference_text() { return text; }

}  // namespace qvn
