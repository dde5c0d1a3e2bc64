/*
 * Connects synchronous callers to peer requests that run on the runtime. wait_for spawns an
 * awaitable and blocks on a promise. check_member asks one member and filters the answer through
 * check_answer. report_all_members starts every request before waiting on any of them. The
 * answering side only forwards to the hooks in member_check_hooks and returns none while they are
 * unset.
 */
#include "net/member_checks.hpp"

#include <future>
#include <memory>

#include "base/text.hpp"
#include "net/peer_requests.hpp"
#include "net/peer_table.hpp"
#include "net/runtime.hpp"
#include "net/session.hpp"

namespace qvn::net {

namespace {

// Runs `task` on the runtime and blocks this (non-runtime) thread until it ends.
template <class T>
T wait_for(asio::awaitable<T> task) {
    // The promise is shared so the spawned coroutine still owns it after get() has returned here.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn_peer_task([](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) -> asio::awaitable<void> {
        done->set_value(co_await std::move(task));
    }(std::move(task), done));
    // This blocks until the task has set the value.
    return result.get();
}

std::string label_of(const quic::PeerConn& conn) { return short_id(quic::node_id_hex(conn.remote_node_id())); }

}  // namespace

MemberCheckHooks& member_check_hooks() {
    static MemberCheckHooks hooks;
    return hooks;
}

Json check_answer(const std::string& bytes) {
    auto parsed = parse_json(bytes);
    // Anything other than an object with an array "pc" becomes null, for example {"pc":{}} or
    // plain text.
    if (!parsed || !parsed->is_object()) return Json(nullptr);
    auto pc = parsed->find("pc");
    if (pc == parsed->end() || !pc->is_array()) return Json(nullptr);
    return std::move(*parsed);
}

Json check_member(App& app, const std::string& member) {
    auto conn = connection_of_member(app, member);
    if (!conn) return Json(nullptr);
    auto answer = wait_for(request_with_timeout(conn, Json{{"t", "check"}},
                                                std::chrono::duration_cast<std::chrono::milliseconds>(check_limit)));
    if (!answer) return Json(nullptr);
    return check_answer(*answer);
}

std::string report_text(const Result<std::string>& answer) {
    if (!answer) {
        // Reports name a passed limit the way members' reports always have.
        if (answer.error() == request_timed_out) return "no report: " + std::string(deadline_elapsed_text);
        return "no report: " + answer.error();
    }
    // An empty success is reported as "no report" rather than as an empty string.
    if (answer->empty()) return "no report";
    return lossy_utf8(*answer);
}

std::vector<MemberReport> report_all_members(App& app) {
    using Asked = std::future<Result<std::string>>;
    std::vector<std::pair<std::string, Asked>> asked;
    for (const auto& conn : peer_list(app)) {
        // Closed connections are skipped, so they get no line in the reports.
        if (conn->close_reason()) continue;
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        asked.emplace_back(label_of(*conn), done->get_future());
        spawn_peer_task([](std::shared_ptr<quic::PeerConn> conn, Json request,
                           std::shared_ptr<std::promise<Result<std::string>>> done) -> asio::awaitable<void> {
            done->set_value(co_await request_with_timeout(
                conn, std::move(request), std::chrono::duration_cast<std::chrono::milliseconds>(report_limit)));
        }(conn, Json{{"t", "report"}}, done));
    }
    std::vector<MemberReport> reports;
    for (auto& [label, answer] : asked) {
        try {
            // Answers are collected in peer-list order; a slow early member delays reading later
            // ones but not their requests.
            reports.emplace_back(label, report_text(answer.get()));
        } catch (const std::exception&) {
            // A task that broke off leaves its member out; the others stand.
        }
    }
    return reports;
}

std::optional<std::string> answer_check(App& app) {
    auto& check = member_check_hooks().check_this_pc;
    // An unplugged hook answers none, which callers read as no answer.
    if (!check) return std::nullopt;
    return to_json_text(check(app));
}

std::optional<std::string> answer_report(App& app) {
    auto& report = member_check_hooks().own_report;
    if (!report) return std::nullopt;
    return report(app);
}

}  // namespace qvn::net
