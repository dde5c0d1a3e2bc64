// The operations through which a program sees and drives the window (the main window's report of
// its commands and view), the window's log line, and the window state.

#include <cmath>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/broadcast.hpp"
#include "ops/handlers.hpp"
#include "ops/state_versions.hpp"
#include "ops/window_commands.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

constexpr std::string_view no_report_text = "the window has not reported its commands yet";

// The kept report's member `key`; refused while the window has reported no commands.
OpResult report_member(App& app, std::string_view key) {
    std::optional<Json> value = app.last_ui_report.with([&](const Json& report) -> std::optional<Json> {
        if (field(report, "commands").is_null()) return std::nullopt;
        return field(report, key);
    });
    if (!value) return refuse(std::string(no_report_text));
    return std::move(*value);
}

bool numbers_equal_as_double(const Json& a, const Json& b) {
    return a.is_number() && b.is_number() && a.get<double>() == b.get<double>();
}

LogLevel ui_log_level(const Json& level) {
    if (!level.is_string()) return LogLevel::info;
    const auto& text = level.get_ref<const std::string&>();
    if (text == "error") return LogLevel::error;
    if (text == "warn") return LogLevel::warn;
    if (text == "debug") return LogLevel::debug;
    return LogLevel::info;
}

}  // namespace

bool satisfies_arg_kind(const Json& kind, const Json& value) {
    if (kind.is_string()) {
        const auto& name = kind.get_ref<const std::string&>();
        if (name == "string") return value.is_string();
        if (name == "number") return value.is_number();
        if (name == "integer") return value.is_number_integer();
        if (name == "boolean") return value.is_boolean();
        return false;
    }
    if (kind.is_array()) {
        for (const Json& allowed : kind)
            if (same_value(allowed, value) || numbers_equal_as_double(allowed, value)) return true;
    }
    return false;
}

OpResult op_ui_commands(App& app, Json) { return report_member(app, "commands"); }

OpResult op_ui_state(App& app, Json) { return report_member(app, "state"); }

OpResult op_ui_do(App& app, Json args) {
    if (!has_main_window(app)) return op_null();
    auto cmd = arg_text(args, "cmd");
    if (!cmd) return refuse(cmd.error());
    Json given = field(args, "args");
    if (given.is_null()) given = Json::object();

    std::optional<std::string> refusal = app.last_ui_report.with([&](const Json& report) -> std::optional<std::string> {
        const Json& commands = field(report, "commands");
        if (commands.is_null()) return std::string(no_report_text);
        if (!given.is_object()) return "args is not an object.";
        const Json& declared = field(field(commands, *cmd), "args");
        if (!declared.is_object()) return fmt::format("unknown cmd {}; ui_commands lists them", *cmd);
        for (const auto& [key, value] : given.items())
            if (!declared.contains(key)) return fmt::format("{} takes no argument {}.", *cmd, key);
        for (const auto& [key, kind] : declared.items())
            if (!satisfies_arg_kind(kind, field(given, key))) return missing_or_invalid(key);
        return std::nullopt;
    });
    if (refusal) return refuse(std::move(*refusal));
    emit_event(app, "ui_command", Json{{"args", std::move(given)}, {"cmd", *cmd}});
    return op_null();
}

OpResult op_ui_log(App& app, Json args) {
    auto text = arg_text(args, "text");
    if (!text) return refuse(text.error());
    log_at(ui_log_level(field(args, "level")), "ops", "ui: {}", clean_log_text(*text, 300));
    return op_null();
}

// The whole state without "since"; with it, the changes since that version, or the whole state
// with a new version when "since" is not a version this process still holds (null, negative,
// fractional or not a number counts as none).
OpResult op_state(App& app, Json args) {
    net::set_watching(app, args);
    if (!has_field(args, "since")) return state_full(app);
    const Json& since = field(args, "since");
    std::optional<uint64_t> version = since.is_number_integer() ? as_uint(since) : std::nullopt;
    return state_since(app, version);
}

}  // namespace qvn
