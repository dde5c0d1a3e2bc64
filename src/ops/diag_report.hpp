#pragma once
// The diagnostics of this PC: the environment check, the data-flow object and the report text with
// private names and addresses hidden.

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "diag/check.hpp"

namespace qvn {

// This PC's node id, then every other id it knows (peer table, rooms' name maps) in byte order.
std::vector<std::string> names_to_hide(App& app);
// hide_private with the home folder, the data folder and the export base of this PC.
std::string hide_for_app(App& app, std::string_view text);

std::vector<CheckItem> environment_check_pc(App& app);
std::vector<CheckItem> environment_check_net(App& app);
// {"net":[3 items],"pc":[5 items]}.
Json check_this_pc(App& app);
// Once per process, the first caller waits (at most 6 s each) for a home relay, then for the
// network check; every later caller goes on at once.
void settle_once(App& app);

Json data_flow_report(App& app);
std::string connection_report(App& app);
std::string diagnostics_report(App& app, const std::optional<std::string>& check_text);
std::string diagnostics_text(App& app, bool everyone);


// log.old.txt then log.txt, hidden, as gzip of at most about 600000 bytes.
std::string recent_log(App& app);

// Plugs the diagnostics into the hooks that lower floors call.
void plug_diag_hooks();

}  // namespace qvn
