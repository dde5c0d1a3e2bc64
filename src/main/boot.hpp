#pragma once
// The boot task: turns a locked data folder into a ready App. In order: logging and the first
// log line, the process-wide data folder, the crash flag, version.txt, the identity key, the
// settings, the relay list, the bound QUIC endpoint, the room list, the room-log repair, the
// migration of older unsigned logs, and the App built from all of it. Runs once per process,
// before any thread that uses the App starts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "roomlog/unsigned.hpp"

namespace qvn {

struct App;
class AppHandle;

inline constexpr const char* peer_alpn = "qo-mirrowen/0";

// Where the endpoint binds; the defaults are the application's (any free port, all interfaces).
struct BootOptions {
    uint16_t port = 0;
    std::string bind_host;
};

// The App, or the error that makes the start fail: a new key.bin that could not be written, or
// the endpoint's bind error. `unclean` is lock_data_folder's "existed".
Result<std::shared_ptr<App>> boot_app(std::shared_ptr<AppHandle> handle, const std::filesystem::path& data_dir,
                                      bool unclean, const BootOptions& options = {});

// What the migration of older unsigned logs reads of the floors above it: the game-plan board and
// the described extensions.
UnsignedServices unsigned_services();

}  // namespace qvn
