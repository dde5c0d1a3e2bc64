#include "api/switch_ops.hpp"

#include <sodium.h>

#include "api/lifecycle.hpp"
#include "api/qr_code.hpp"
#include "app/app.hpp"
#include "app/settings.hpp"
#include "base/text.hpp"

namespace qvn {

std::string make_api_token() {
    if (sodium_init() < 0) return {};  // no randomness: no token, which matches no request
    uint8_t bytes[24];
    randombytes_buf(bytes, sizeof bytes);
    return hex_encode(std::span<const uint8_t>(bytes, sizeof bytes));
}

Status apply_api_setting(App& app, bool on, SettingsSave by) {
    app.api.set(on);
    if (on) {
        app.api_token.with([](std::string& token) {
            if (token.empty()) token = make_api_token();
        });
    }
    Status saved = save_settings(app, by);  // a failure is logged there
    // The start-up switch applies for this run even when it could not be stored.
    if (!saved && by == SettingsSave::user) return saved;
    start_api(app);
    return {};
}

ApiOpResult op_set_api(App& app, const Json& args) {
    auto on = bool_field(args, "on");
    if (!on) return ApiOpRefusal{"on is missing or not valid."};
    const bool was_on = app.api.get();
    const bool was_lan = app.api_reach_lan.get();
    const std::string old_token = app.api_token.get();
    if (auto lan = bool_field(args, "lan")) app.api_reach_lan.set(*lan);
    if (!apply_api_setting(app, *on)) {
        // Not stored, so not applied: the API runs (or not) as the settings say.
        app.api.set(was_on);
        app.api_reach_lan.set(was_lan);
        app.api_token.set(old_token);
        return ApiOpRefusal{std::string(settings_not_saved_text)};
    }
    return Json(nullptr);
}

ApiOpResult op_new_api_token(App& app, const Json&) {
    const std::string old_token = app.api_token.get();
    app.api_token.set(make_api_token());
    if (!save_settings(app)) {
        // A token that the settings do not hold would stop working at the next start.
        app.api_token.set(old_token);
        return ApiOpRefusal{std::string(settings_not_saved_text)};
    }
    write_api_file(app);
    return Json(nullptr);
}

ApiOpResult op_api_info(App& app, const Json&) {
    bool on = false;
    bool lan = false;
    app.api.with([&](const bool& value) {
        on = value;
        lan = app.api_reach_lan.get();
    });
    std::string token;
    Json addresses = Json::array();
    if (on) {
        token = app.api_token.get();
        if (lan) {
            for (const std::string& address : lan_addresses()) addresses.push_back(address);
        }
    }
    // The phone's code only while the API is open to the LAN and has an address there.
    std::string qr;
    if (on && lan && !addresses.empty()) {
        qr = api_qr_svg(addresses[0].get<std::string>(), token).value_or("");
    }
    return Json{{"address", "127.0.0.1:" + std::to_string(api_port())},
                {"addresses", addresses},
                {"error", app.api_error.get()},
                {"lan", lan},
                {"on", on},
                {"qr", qr},
                {"token", token}};
}

ApiOpResult op_api_reference(App&, const Json&) { return api_reference_entries(api_reference_text()); }

Json api_reference_entries(std::string_view text) {
    Json entries = Json::array();
    bool open = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        start = end + 1;
        if (line.starts_with("GET ") || line.starts_with("POST ") || line.starts_with("PUT ")) {
            entries.push_back(Json{{"lines", Json::array()}, {"title", std::string(line)}});
            open = true;
        } else if (open && line.starts_with("  ")) {
            entries.back()["lines"].push_back(std::string(trim_white_space(line)));
        } else {
            open = false;
        }
        if (end == text.size()) break;
    }
    return entries;
}

}  // namespace qvn
