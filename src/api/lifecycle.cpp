/*
 * Starts, restarts and stops the process's single local API server and keeps the api.json file in
 * the data folder in step with it. start_api ends any running server under slot_lock, builds an
 * ApiServerConfig whose callbacks read the App's settings when a request arrives, stores the new
 * server in slot, and then calls write_api_file. That function writes the address and token
 * atomically with mode 0600, checks the result, and uses slot_generation to spot a stop that raced
 * with it and delete the file again. stop_api then takes file_lock so that it returns only after
 * any such write has finished.
 */
#include "api/lifecycle.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "api/room_routes.hpp"
#include "api/switch_ops.hpp"
#include "app/app.hpp"
#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"

namespace qvn {

namespace {

// The one server of the process and the lock that serialises starts and stops.
std::mutex slot_lock;
// Null whenever no server is running; api_running reports exactly this.
std::unique_ptr<ApiServer> slot;
uint64_t slot_generation = 0;  // bumped whenever the slot changes, under slot_lock

// Serialises api.json writes so the last token stored is the one the file ends with.
std::mutex file_lock;

std::mutex dispatcher_lock;
// Swappable while the server runs: the ops route copies it under dispatcher_lock on each call, so
// a call already under way keeps the runner it started with.
AppOpRunner dispatcher;

std::once_flag port_once;
// Decided once by api_port; if the system chose the port (0 asked), start_api overwrites it with
// the bound port after a successful listen.
std::atomic<uint16_t> decided_port{0};
std::atomic<bool> port_from_system{false};

std::string ipv4_text(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool in_shared_range(in_addr address) {  // 100.64.0.0/10
    uint32_t a = ntohl(address.s_addr);
    return (a & 0xffc00000u) == 0x64400000u;
}

// Connecting a UDP socket sends no packet; it only makes the kernel choose a route and local
// address toward the fixed target, which getsockname then reports. Any failure gives nullopt.
std::optional<in_addr> primary_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    std::optional<in_addr> found;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        found = local.sin_addr;
    }
    ::close(fd);
    return found;
}

// What a stat of api.json must show: a plain file of ours that nobody else can read.
Status check_private(const std::filesystem::path& path) {
    // lstat does not follow links, so a symlink named api.json fails the plain-file test; the mode
    // must be exactly 0600, so 0640 or 0400 is refused.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return error("cannot check " + path.string() + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return error(path.string() + " is not a plain file");
    if (info.st_uid != ::geteuid()) return error(path.string() + " belongs to another user");
    if ((info.st_mode & 07777) != 0600) return error(path.string() + " can be read by others");
    return {};
}

}  // namespace

// Accepts one leading "+": "+8080" gives 8080, "080" gives 80; "", "+", "65536" and any non-digit
// give nullopt. Checking after each digit keeps value from overflowing.
std::optional<uint16_t> parse_api_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// An unset or unparsable QVN_API_PORT falls back to default_api_port rather than failing.
uint16_t api_port_from_env() {
    const char* value = std::getenv("QVN_API_PORT");
    if (!value) return default_api_port;
    return parse_api_port(value).value_or(default_api_port);
}

// The environment is read on the first call only; later changes to QVN_API_PORT are ignored for
// the life of the process.
uint16_t api_port() {
    std::call_once(port_once, [] {
        uint16_t port = api_port_from_env();
        decided_port.store(port);
        port_from_system.store(port == 0);
    });
    return decided_port.load();
}

// "--api" anywhere in the arguments turns the API on, as does QVN_API set to exactly "1"; "true"
// or "yes" do not.
bool api_flag_from_start(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--api") return true;
    }
    const char* value = std::getenv("QVN_API");
    return value && std::string_view(value) == "1";
}

bool api_flag_from_start(int argc, char** argv) {
    std::vector<std::string> args;
    // Null argv entries become empty strings so the span overload needs no null checks.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return api_flag_from_start(args);
}

// Drops 127.x.x.x and 169.254.x.x (0xa9fe) and repeats, then ranks: primary outside 100.64/10 = 0,
// other outside = 1, primary inside = 2, other inside = 3. The stable sort keeps interface order
// within a rank.
std::vector<std::string> order_lan_addresses(const std::vector<in_addr>& found, std::optional<in_addr> primary,
                                             uint16_t port) {
    std::vector<in_addr> kept;
    for (in_addr address : found) {
        uint32_t a = ntohl(address.s_addr);
        if ((a >> 24) == 127 || (a >> 16) == 0xa9fe) continue;
        bool repeat = std::any_of(kept.begin(), kept.end(), [&](in_addr k) { return k.s_addr == address.s_addr; });
        if (!repeat) kept.push_back(address);
    }
    auto rank = [&](in_addr address) {
        int outside = in_shared_range(address) ? 1 : 0;
        int is_primary = primary && primary->s_addr == address.s_addr ? 0 : 1;
        return outside * 2 + is_primary;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](in_addr x, in_addr y) { return rank(x) < rank(y); });
    std::vector<std::string> texts;
    for (in_addr address : kept) texts.push_back(ipv4_text(address) + ":" + std::to_string(port));
    return texts;
}

std::vector<std::string> lan_addresses() {
    // Debian maps the host name to 127.0.1.1, so the interfaces are asked instead of the resolver.
    std::vector<in_addr> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            // Interfaces that are down or loopback are skipped here; order_lan_addresses filters
            // loopback again by address.
            if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
            found.push_back(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr);
        }
        freeifaddrs(list);
    }
    return order_lan_addresses(found, primary_address(), api_port());
}

void set_api_dispatcher(AppOpRunner runner) {
    std::lock_guard lock(dispatcher_lock);
    dispatcher = std::move(runner);
}

std::string api_file_text(uint16_t port, std::string_view token) {
    return to_json_text(Json{{"address", "127.0.0.1:" + std::to_string(port)}, {"token", std::string(token)}});
}

// Removing a file that does not exist sets no error code, so a missing api.json counts as success.
Status remove_api_file(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(data_dir / api_file_name, ec);
    if (ec) return error(ec.message());
    return {};
}

bool api_running() {
    std::lock_guard lock(slot_lock);
    return slot != nullptr;
}

// Stops the running server, if any, and removes its api.json. Requires slot_lock.
static void end_server_locked(App& app) {
    // The generation is bumped even when no server ran, so any write_api_file in flight sees the
    // change and deletes its file.
    if (slot) {
        slot->stop();
        slot.reset();
    }
    ++slot_generation;
    (void)remove_api_file(app.data_dir);
}

void start_api(App& app) {
    {
        std::lock_guard lock(slot_lock);
        // Once the folder is handed back at exit, api.json may be another instance's.
        if (data_folder_closed()) return;
        end_server_locked(app);
        app.api_error.set("");
        // With the API setting off, the call ends here with the old server stopped, its file
        // removed and no error shown.
        if (!app.api.get()) return;

        bool lan = app.api_reach_lan.get();
        ApiServerConfig config;
        config.bind_address = lan ? "0.0.0.0" : "127.0.0.1";
        config.port = api_port();
        // These callbacks capture app by reference and read its settings per request, so the
        // server must be stopped before app goes away.
        config.token = [&app] { return app.api_token.get(); };
        config.lan_open = [&app] { return app.api_reach_lan.get(); };
        config.lan_addresses = [] { return lan_addresses(); };
        config.reference_text = [] { return std::string(api_reference_text()); };
        config.routes = room_routes(app);
        config.routes.push_back(ops_route([&app](const std::string& name, const Json& args, const std::string& source) {
            AppOpRunner run;
            {
                std::lock_guard lock(dispatcher_lock);
                run = dispatcher;
            }
            // Until set_api_dispatcher has been called, every op is answered as unknown rather
            // than failing.
            if (!run) return ApiOpResult(ApiNoSuchOp{});
            return run(app, name, args, source);
        }));

        int code = 0;
        auto started = ApiServer::listen(std::move(config), &code);
        if (!started) {
            log_warn("api", "the local API cannot listen on {}", started.error());
            // A taken port gets its own fixed message; other listen failures show the system's
            // text.
            app.api_error.set(code == EADDRINUSE ? std::string(port_in_use_text)
                                                 : "The local API cannot listen on " + started.error());
            return;
        }
        slot = std::move(*started);
        ++slot_generation;
        if (port_from_system.load()) decided_port.store(slot->port());
        log_info("api", "the local API listens on {}:{}", lan ? "0.0.0.0" : "127.0.0.1", slot->port());
    }
    // Called after slot_lock is released: write_api_file takes file_lock and then slot_lock, and
    // slot_lock is not recursive.
    write_api_file(app);
}

// Lock order is file_lock, then slot_lock; start_api and stop_api never hold slot_lock while
// waiting for file_lock.
void write_api_file(App& app) {
    std::lock_guard lock(file_lock);
    if (data_folder_closed()) return;
    uint16_t port = 0;
    uint64_t generation = 0;
    {
        std::lock_guard slot_guard(slot_lock);
        if (!slot) return;
        port = slot->port();
        generation = slot_generation;
    }
    std::filesystem::path path = app.data_dir / api_file_name;
    // The token is copied and the field's lock let go at once: requests read it all the time.
    Status written = write_file_atomically(path, api_file_text(port, app.api_token.get()), 0600);
    // The stat check runs after the write, so a file that landed with the wrong owner or mode is
    // caught.
    if (written) written = check_private(path);
    // On any failure the file is removed so no stale or readable token stays behind.
    if (!written) {
        (void)remove_api_file(app.data_dir);
        log_warn("api", "the local API address file was not written: {}", written.error());
        return;
    }
    // A stop that came while we wrote has already deleted the file once; do it again for it.
    std::lock_guard slot_guard(slot_lock);
    if (slot_generation != generation) (void)remove_api_file(app.data_dir);
}

// Taking file_lock after slot_lock is released avoids the reverse of write_api_file's lock order;
// the lock is dropped at once.
void stop_api(App& app) {
    {
        std::lock_guard lock(slot_lock);
        end_server_locked(app);
    }
    // A write of api.json under way finishes first; it finds the server gone and removes its file.
    std::lock_guard wait(file_lock);
}

}  // namespace qvn
