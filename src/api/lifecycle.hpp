#pragma once
// Turning the local API on and off: the port, the listen address, the one server of the process,
// the API error text, and api.json (address and token for programs of this user, 0600).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "api/ops_bridge.hpp"
#include "api/server.hpp"
#include "base/result.hpp"

namespace qvn {

struct App;

inline constexpr uint16_t default_api_port = 47625;
inline constexpr std::string_view api_file_name = "api.json";
inline constexpr std::string_view port_in_use_text = "The port is in use";

// Decimal digits with an optional leading "+", 0 to 65535; nothing else.
std::optional<uint16_t> parse_api_port(std::string_view text);
// QVN_API_PORT when it parses, else 47625.
uint16_t api_port_from_env();
// The API port, decided on first use and fixed for the process. When it was 0, the first listen
// picks a free port and from then on this is that bound port, so api.json, the Host check, the
// log line and api_info all name the port that actually answers.
uint16_t api_port();

// Any argument exactly "--api", else QVN_API exactly "1".
bool api_flag_from_start(std::span<const std::string> args);
bool api_flag_from_start(int argc, char** argv);

// This PC's IPv4 addresses with ":" and the API port: loopback and 169.254/16 left out, repeats
// dropped, addresses outside 100.64.0.0/10 first and the outward-routing one first among equals.
std::vector<std::string> lan_addresses();
// The ordering rule alone, over addresses in the order the system listed them.
std::vector<std::string> order_lan_addresses(const std::vector<in_addr>& found, std::optional<in_addr> primary,
                                             uint16_t port);

// The operation dispatcher the API runs operations through (the window's own); set once at start.
// Until it is set every operation answers "No such operation.".
using AppOpRunner = std::function<ApiOpResult(App& app, const std::string& name, const Json& args,
                                               const std::string& source)>;
void set_api_dispatcher(AppOpRunner runner);

// Stops a running server, deletes api.json, clears api_error; then, when the API switch is on,
// listens (127.0.0.1, or 0.0.0.0 when open to the LAN) on api_port and writes api.json. A failed
// listen is logged and leaves api_error set ("The port is in use" when it is in use). Does
// nothing once the data folder is closed.
void start_api(App& app);
// Rewrites api.json from the current token while a server runs; does nothing otherwise, and
// nothing once the data folder is closed. The file is made 0600 and checked to be this user's
// own; on any failure it is removed and logged.
void write_api_file(App& app);
// Deletes api.json; a missing file is not an error.
Status remove_api_file(const std::filesystem::path& data_dir);
// Stops the server and removes api.json; returns after any write of api.json under way (the exit
// steps, before the folder's lock is given back, and tests).
void stop_api(App& app);
// True while a server runs; its port.
bool api_running();

// The api.json bytes for a port and a token.
std::string api_file_text(uint16_t port, std::string_view token);

}  // namespace qvn
