#pragma once
// The maintenance operations (data folder, reset, self-update) and what they reach in the
// composition root: the exit steps and the job loop. src/main plugs the hooks in at start; an
// empty hook is skipped.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvn {

struct App;

struct MaintenanceHooks {
    std::function<void(App&)> shutdown_app;   // the exit steps with app.lock kept
    std::function<void(App&)> end_part;       // end this PC's recording part (not as a stop)
    std::function<void(App&)> cancel_export;
    std::function<void(App&)> stop_jobs;      // stops the job loop; a running job gets its stop record
    std::function<bool()> job_running;
    std::function<void(App&)> resume_jobs;    // clears the job loop's stop flag again
    std::function<void(int code)> end_process;
};
MaintenanceHooks& maintenance_hooks();

// The names of the other processes that hold `path` open or run it, each once; empty when there
// are none or the question failed (then a warning is logged).
std::vector<std::string> app_file_holders(const std::string& path);

// --- The self-update

// The update server's base address: QVN_UPDATE_URL, else the built-in one.
std::string update_base_url();

// An address the updater may fetch from: https, or in test mode also http to this PC.
Status check_update_address(std::string_view url);

struct UpdateManifest {
    std::string version;
    std::string url;
    uint64_t size = 0;
    std::string sha256;     // 64 lowercase hex digits
    std::string signature;  // Ed25519 over the file, 128 hex digits
};

// The manifest's fields, or what is wrong with them.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// Numeric "a.b.c" comparison: true when `candidate` is newer than `running`.
bool is_newer_version(std::string_view candidate, std::string_view running);

// The key release files are signed with (32 bytes): in test mode "update-key.pub" (hex) in the
// data folder; else QVN_UPDATE_KEY (hex), else the built-in key.
Result<std::string> update_public_key(const std::filesystem::path& data_folder);

// Size, SHA-256 and signature of the downloaded file against the manifest; the refusal text
// when one does not match.
Status verify_update_file(const std::filesystem::path& file, const UpdateManifest& manifest, std::string_view key);

}  // namespace qvn
