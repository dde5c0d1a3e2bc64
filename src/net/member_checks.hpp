#pragma once
// Looking beyond this PC: one member's environment check ("check") and every connected member's
// diagnostics report ("report"), asked over the member connections. The callers are synchronous
// (the operation `check`, the diagnostics text) and block their worker thread until the answers
// are in; the reports are asked of all members at once, so the slowest bounds the wait.
//
// The answering side uses the diagnostics through hooks plugged at start; while they are empty
// this PC answers both kinds with nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::net {

inline constexpr auto check_limit = std::chrono::seconds(30);
inline constexpr auto report_limit = std::chrono::seconds(10);
inline constexpr std::string_view deadline_elapsed_text = "deadline has elapsed";

struct MemberCheckHooks {
    std::function<Json(App&)> check_this_pc;      // {"net":[...],"pc":[...]}, without waiting
    std::function<std::string(App&)> own_report;  // this PC's diagnostics report, hidden
    std::function<void(App&)> settle_once;        // the first look's wait for the endpoint
};
MemberCheckHooks& member_check_hooks();

// The member's whole check answer when its "pc" is an array; null without a connection, on a
// failed or late exchange, or for an answer that is not such an object.
Json check_member(App& app, const std::string& member);
// The same reading of an answer's bytes.
Json check_answer(const std::string& bytes);

// (the member's first 10 id characters, its report) per connected member, in peer-list order.
using MemberReport = std::pair<std::string, std::string>;
std::vector<MemberReport> report_all_members(App& app);
// A report request's outcome as the report shows it: the answer as UTF-8 (bad sequences as
// U+FFFD), "no report" when empty, "no report: {error}" on failure.
std::string report_text(const Result<std::string>& answer);

// The answering side of the two kinds; none while the diagnostics are not plugged.
std::optional<std::string> answer_check(App& app);
std::optional<std::string> answer_report(App& app);

}  // namespace qvn::net
