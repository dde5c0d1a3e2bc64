#pragma once
// The diagnostics of this PC: the environment check, the data-flow object and the report text with
// private names and addresses hidden.

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "diag/check.hpp"
#include "rooms/views.hpp"

namespace qvn {

// This PC's node id, then every other id it knows (peer table, rooms' name maps) in byte order.
std::vector<std::string> names_to_hide(App& app);
// hide_private with the home folder, the data folder and the export base of this PC.
std::string hide_for_app(App& app, std::string_view text);

// The "Windows version" item from the system's version text and its os-release ID and VERSION_ID.
CheckItem system_item(std::string_view version_text, std::string_view os_id, std::string_view version_id);
std::vector<CheckItem> environment_check_pc(App& app);
std::vector<CheckItem> environment_check_net(App& app);
// {"net":[3 items],"pc":[5 items]}.
Json check_this_pc(App& app);
// Once per process, the first caller waits (at most 6 s each) for a home relay, then for the
// network check; every later caller goes on at once.
void settle_once(App& app);

// The feedback report endpoint: "/v1/report" on QVN_REPORT_URL, else on the built-in host; and its host.
std::string report_endpoint_url();
std::string report_endpoint_host();

Json data_flow_report(App& app);
std::string connection_report(App& app);
// The lines of the report's jobs section: each job's newest row over the digests (on equal times
// the later digest's), newest first, at most 40.
std::vector<std::string> job_lines(const std::vector<MemberDigest>& digests);
std::string diagnostics_report(App& app, const std::optional<std::string>& check_text);
std::string diagnostics_text(App& app, bool everyone);


// log.old.txt then log.txt, hidden, as gzip of at most about 600000 bytes.
std::string recent_log(App& app);

// Plugs the diagnostics into the hooks that lower floors call.
void plug_diag_hooks();

}  // namespace qvn
