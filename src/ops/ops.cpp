/*
 * Holds the fixed table of operations and runs them by exact name, writing a log line for the
 * flagged ones before the handler runs. The argument readers turn JSON keys into typed values, or
 * into the shared refusal "{key} is missing or not valid.". A process-wide failure log lets
 * through one line per operation name per minute. by_ref adapts the local API's handlers, which
 * take their arguments as const Json&, to the table's by-value handler type.
 */
#include "ops/ops.hpp"

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "api/switch_ops.hpp"
#include "diag/log.hpp"
#include "ops/handlers.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace {

// The local API's own operations take their arguments by reference.
template <ApiOpResult (*Handler)(App&, const Json&)>
OpResult by_ref(App& app, Json args) {
    // args is this wrapper's own copy, and the handler gets a reference to it.
    return Handler(app, args);
}

// Named values for the logged column of the table.
constexpr bool yes = true;
constexpr bool no = false;

// The table, in its fixed order.
constexpr std::array<OpEntry, 75> table{{
    {"create_room", op_create_room, yes},
    {"join_room", op_join_room, yes},
    {"enter_room", op_enter_room, yes},
    {"close_room", op_close_room, yes},
    {"remove_room", op_remove_room, yes},
    {"rename_room", op_rename_room, yes},
    {"set_room_icon", op_set_room_icon, no},
    {"create_invite", op_create_invite, yes},
    {"cancel_invites", op_cancel_invites, yes},
    {"answer_ask", op_answer_ask, yes},
    {"remove_peer", op_remove_peer, yes},
    {"measure_speed", op_measure_speed, no},
    {"check", op_check, no},
    {"start_recording", op_start_recording, yes},
    {"stop_recording", op_stop_recording, yes},
    {"mark", op_mark, no},
    {"list_sources", op_list_sources, no},
    {"set_source", op_set_source, yes},
    {"list_mics", op_list_mics, no},
    {"set_mic", op_set_mic, yes},
    {"set_mix", op_set_mix, no},
    {"set_quality", op_set_quality, yes},
    {"set_limit", op_set_limit, yes},
    {"set_relays", op_set_relays, yes},
    {"set_export_base", op_set_export_base, yes},
    {"set_codecs", op_set_codecs, yes},
    {"set_name", op_set_name, yes},
    {"set_profile", op_set_profile, no},
    {"set_language", op_set_language, yes},
    {"set_hotkey", op_set_hotkey, no},
    {"set_layout", op_set_layout, no},
    {"check_update", op_check_update, no},
    {"install_update", op_install_update, yes},
    {"data_info", op_data_info, no},
    {"reset", op_reset, yes},
    {"dismiss_recovery", op_dismiss_recovery, no},
    {"crash_seen", op_crash_seen, no},
    {"retry_ffmpeg", op_retry_ffmpeg, yes},
    {"add_event", op_add_event, no},
    {"event_action", op_event_action, yes},
    {"delete_ai_notes", op_delete_ai_notes, yes},
    {"put_board_card", op_put_board_card, no},
    {"open_board_window", op_open_board_window, no},
    {"close_board_window", op_close_board_window, no},
    {"set_fullscreen", op_set_fullscreen, no},
    {"party_on", op_party_on, yes},
    {"party_act", op_party_act, no},
    {"party_typing", op_party_typing, no},
    {"draw", op_draw, no},
    {"room_plugins", op_room_plugins, no},
    {"set_room_plugin", op_set_room_plugin, yes},
    {"set_plugin_runner", op_set_plugin_runner, yes},
    {"set_plugin_order", op_set_plugin_order, yes},
    {"set_plugin_setting", op_set_plugin_setting, no},
    {"retry_job", op_retry_job, yes},
    {"delete_set", op_delete_set, yes},
    {"delete_set_everywhere", op_delete_set_everywhere, yes},
    {"download_set", op_download_set, yes},
    {"cancel_download", op_cancel_download, yes},
    {"focus_set", op_focus_set, no},
    {"export_check", op_export_check, no},
    {"export_folder", op_export_folder, yes},
    {"export_target", op_export_target, no},
    {"set_api", by_ref<op_set_api>, yes},
    {"set_notify_joins", op_set_notify_joins, no},
    {"new_api_token", by_ref<op_new_api_token>, yes},
    {"api_info", by_ref<op_api_info>, no},
    {"api_reference", by_ref<op_api_reference>, no},
    {"state", op_state, no},
    {"debug_flow", op_debug_flow, no},
    {"debug_report", op_debug_report, no},
    {"ui_commands", op_ui_commands, no},
    {"ui_state", op_ui_state, no},
    {"ui_do", op_ui_do, no},
    {"ui_log", op_ui_log, no},
}};

// The log is kept behind a unique_ptr so that the test reset can put a fresh one in its place.
std::unique_ptr<FailureLog>& failure_log_slot() {
    static std::unique_ptr<FailureLog> log = std::make_unique<FailureLog>();
    return log;
}
// Guards reading and replacing the slot. The returned log has its own mutex for its work.
std::mutex failure_log_slot_lock;

FailureLog& process_failure_log() {
    std::lock_guard lock(failure_log_slot_lock);
    return *failure_log_slot();
}

}  // namespace

const std::string* refusal_text(const OpResult& result) {
    // The pointer points into result and is valid only while result lives.
    if (auto* refusal = std::get_if<OpRefusal>(&result)) return &refusal->text;
    return nullptr;
}

std::span<const OpEntry> op_table() { return table; }

const OpEntry* find_op(std::string_view name) {
    for (const OpEntry& entry : table)
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    return nullptr;
}

OpResult run_op(App& app, std::string_view name, Json args, std::string_view source) {
    const OpEntry* entry = find_op(name);
    // An unknown name returns before any log line is written.
    if (!entry) return NoSuchOp{};
    // Written before the handler runs, so it stands also for runs the handler refuses.
    if (entry->logged) log_info("ops", "{}{} from {}", entry->name, op_log_args(args), source);
    // args is moved, so the handler owns the value without a further copy.
    return entry->handler(app, std::move(args));
}

OpResult run_window_op(std::shared_ptr<App> app, std::string name, Json args) {
    OpResult result = run_op(*app, name, std::move(args), window_source);
    // Drops this call's hold on the App as soon as the handler has returned.
    app.reset();
    return result;
}

// --- readers

std::string missing_or_invalid(std::string_view key) { return fmt::format("{} is missing or not valid.", key); }

Result<std::string> arg_text(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    // Any non-string value, numbers included, is refused.
    if (!value.is_string()) return error(missing_or_invalid(key));
    return value.get<std::string>();
}

Result<std::optional<std::string>> arg_opt_text(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    // Null, which per the readers' contract also covers an absent key, gives an empty optional and
    // not a refusal.
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return error(missing_or_invalid(key));
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> arg_bool(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    if (!value.is_boolean()) return error(missing_or_invalid(key));
    return value.get<bool>();
}

Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    if (value.is_null()) return std::optional<bool>();
    if (!value.is_boolean()) return error(missing_or_invalid(key));
    return std::optional<bool>(value.get<bool>());
}

Result<double> arg_number(const Json& args, std::string_view key) {
    // Which values count as numbers is decided by as_number.
    auto number = as_number(field(args, key));
    if (!number) return error(missing_or_invalid(key));
    return *number;
}

Result<std::optional<double>> arg_opt_number(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    if (value.is_null()) return std::optional<double>();
    auto number = as_number(value);
    if (!number) return error(missing_or_invalid(key));
    return std::optional<double>(*number);
}

Result<std::vector<std::string>> arg_text_list(const Json& args, std::string_view key) {
    const Json& value = field(args, key);
    if (!value.is_array()) return error(missing_or_invalid(key));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const Json& item : value) {
        // A single item that is not a string refuses the whole list. An empty array gives an empty
        // vector.
        if (!item.is_string()) return error(missing_or_invalid(key));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

Result<std::optional<Kind>> arg_export_kind(const Json& args) {
    const Json& value = field(args, "kind");
    if (value.is_null()) return std::optional<Kind>();
    // The accepted forms are decided by read_export_kind, and any value it rejects gets the shared
    // refusal.
    auto kind = read_export_kind(value);
    if (!kind) return error(missing_or_invalid("kind"));
    return std::optional<Kind>(*kind);
}

Result<std::pair<std::string, std::string>> arg_room_set(App& app, const Json& args) {
    auto room = arg_text(args, "room");
    if (!room) return error(room.error());
    auto set = arg_text(args, "set");
    if (!set) return error(set.error());
    // The ids are checked with safe_id first, so an id that fails never takes the rooms lock. The
    // set is only checked as a safe id, not looked up.
    bool listed = safe_id(*room) && safe_id(*set) && app.rooms.with([&](const RoomList& rooms) {
        for (const Room& entry : rooms.list)
            if (entry.id == *room) return true;
        return false;
    });
    // Every failure here, whether an unsafe id or an unknown room, gets the same text.
    if (!listed) return error("That recording is not on this PC.");
    return std::pair{std::move(*room), std::move(*set)};
}

// --- failure log

std::string op_failure_line(std::string_view name, std::string_view text, uint64_t held_back) {
    // The refusal text is cleaned and cut to 300 by clean_log_text, and throttled_message adds the
    // held-back count.
    return throttled_message(fmt::format("{} failed: {}", name, clean_log_text(text, 300)), held_back);
}

void FailureLog::log(std::string_view name, std::string_view text, Instant now) {
    Throttle::Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        // The throttle decides per name within the 60-second window. For example, three failures
        // of one name within a minute give one line, and the next line that passes reports 2 held
        // back.
        outcome = throttle_.check(name, now);
    }
    // Written after the lock is released.
    if (outcome.pass) log_info("ops", "{}", op_failure_line(name, text, outcome.held_back));
}

void log_op_failure(std::string_view name, std::string_view text) {
    // A monotonic clock keeps changes to the wall clock from moving the window.
    process_failure_log().log(name, text, MonoClock::now());
}

namespace ops_testing {
void reset_failure_log() {
    std::lock_guard lock(failure_log_slot_lock);
    // A new FailureLog remembers no names, so every name logs on its next failure.
    failure_log_slot() = std::make_unique<FailureLog>();
}
}  // namespace ops_testing

}  // namespace qvn
