#pragma once
// The operations that turn the local API on and off, renew its token and tell how to reach it.
// The operation table registers them; each answers like any operation (value or refusal).

#include <string>
#include <string_view>

#include "api/ops_bridge.hpp"
#include "app/settings.hpp"
#include "base/json.hpp"

namespace qvn {

struct App;

// 48 lowercase hex characters from 24 random bytes.
std::string make_api_token();

// Stores the switch, makes a token when turning on without one, saves the settings and
// (re)starts or stops the API. Also run by the set-up step at start. A user's change whose save
// failed gives that failure and starts or stops nothing; at start the switch applies anyway.
Status apply_api_setting(App& app, bool on, SettingsSave by = SettingsSave::user);

// {on, lan?}: refuses a missing or non-boolean `on`; a `lan` that is not a boolean is ignored.
// A failed save refuses with settings_not_saved_text and changes nothing.
ApiOpResult op_set_api(App& app, const Json& args);
// A new token, saved, and api.json rewritten while the API runs. The server keeps running. A
// failed save refuses with settings_not_saved_text and keeps the old token.
ApiOpResult op_new_api_token(App& app, const Json& args);
// {address, addresses, error, lan, on, qr, token}.
ApiOpResult op_api_info(App& app, const Json& args);
// The reference text as [{title, lines}].
ApiOpResult op_api_reference(App& app, const Json& args);

// Route lines ("GET ", "POST ", "PUT ") start entries; lines indented by two spaces right under
// them are the entry's lines, trimmed; any other line ends the entry.
Json api_reference_entries(std::string_view text);

// The API reference text that GET /llms.txt answers; empty until it is written.
std::string_view api_reference_text();

}  // namespace qvn
