// The self-update: a manifest {version, url, size, sha256, sig} at <base>/update/latest.json names
// the newest release; its file is downloaded beside the program, checked (size, SHA-256 and the
// Ed25519 signature of the maker's key) before anything is stopped, then renamed over the program,
// which starts again in this same process. What the next start needs is in resume.json.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "app/data.hpp"
#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "ops/handlers.hpp"
#include "ops/maintenance.hpp"
#include "platform/download.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"

namespace qvn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The built-in values of the two update settings.
constexpr std::string_view kDefaultUpdateUrl = "https://updates.qo-mirrowen.app";
constexpr std::string_view kDefaultUpdateKey = "418494cd7b4b7ae86401bf90106ac7678188375e66436fdeb68df8bae38ddfc7";

// The manifest is capped at 64 KiB and one minute.
constexpr uint64_t kManifestCap = 64 * 1024;
constexpr auto kManifestTimeLimit = 60s;
// The release file may take up to an hour to download.
constexpr auto kInstallerTimeLimit = std::chrono::seconds(3600);
// How long other processes holding the program file are waited for, checked once a second.
constexpr int kHolderWaitS = 10;

// An unset or empty variable falls back to the built-in value.
std::string env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Accepts exactly three unsigned numbers separated by dots: "1.20.3" gives {1,20,3}, while "1.2",
// a sign, or a part beyond uint64 is rejected.
std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text) {
    std::array<uint64_t, 3> parts{};
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const char* begin = text.data() + at;
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(begin, end, parts[i]);
        if (ec != std::errc() || ptr == begin) return std::nullopt;
        at = static_cast<size_t>(ptr - text.data());
    }
    // Any text after the third number, such as "1.2.3-beta", rejects the whole version.
    if (at != text.size()) return std::nullopt;
    return parts;
}

bool is_hex(std::string_view text, size_t length) {
    // Only lowercase hex digits are accepted, so an uppercase checksum is refused while the
    // manifest is parsed.
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Check {
    std::optional<UpdateManifest> update;  // none: the running version is the newest
};

Result<Check> check_for_update() {
    auto run = [&]() -> Result<Check> {
        const std::string address = update_base_url() + "/update/latest.json";
        if (Status allowed = check_update_address(address); !allowed) return error(allowed.error());
        auto text = fetch_text(address, kManifestCap, kManifestTimeLimit);
        if (!text) return error(text.error());
        auto manifest = parse_update_manifest(*text);
        if (!manifest) return error(manifest.error());
        // Versions are compared as number triples, so 1.10.0 is newer than 1.9.9. An equal, older
        // or unparsable version means no update.
        if (!is_newer_version(manifest->version, app_version)) return Check{};
        return Check{std::move(*manifest)};
    };
    auto checked = run();
    if (!checked) log_info("ops", "could not check for an update: {}", checked.error());
    else if (checked->update) log_info("ops", "checked for an update: version {} is available", checked->update->version);
    else log_info("ops", "checked for an update: {} is the newest", app_version);
    return checked;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// After a failed install: the folder is ours again and the app runs on. Without the lock another
// instance may own the folder now, so this one stops writing and ends.
void take_folder_back(App& app) {
    auto& hooks = maintenance_hooks();
    LockOutcome lock = lock_data_folder(app.data_dir);
    if (!lock.locked()) {
        log_error("ops", "the data folder could not be locked again after the failed update ({}); ending the app",
                  lock.error);
        set_exit_phase(ExitPhase::closed);
        // The hook may end the process; _Exit follows for when the hook is unset or returns.
        if (hooks.end_process) hooks.end_process(1);
        std::_Exit(1);
    }
    // The saved resume data is dropped before jobs are restarted through the hook.
    remove_resume(app.data_dir);
    if (hooks.resume_jobs) hooks.resume_jobs(app);
}

}  // namespace

std::string update_base_url() {
    // Trailing slashes are trimmed so that appending "/update/latest.json" yields exactly one
    // slash.
    std::string base = env_or("QVN_UPDATE_URL", kDefaultUpdateUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Status check_update_address(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return error(fmt::format("{} is not a valid address.", text));
    if (url->scheme == "https") return {};
    // Plain http is allowed only to a loopback host and only in test mode; every other non-https
    // address is refused.
    const bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
    if (url->scheme == "http" && loopback && is_test_mode()) return {};
    return error(fmt::format("{} does not use https.", text));
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return error("The update manifest is not a JSON object.");
    UpdateManifest m;
    auto version = string_field(*json, "version");
    auto url = string_field(*json, "url");
    auto sha = string_field(*json, "sha256");
    auto sig = string_field(*json, "sig");
    const Json& size = field(*json, "size");
    if (!version || !parse_version(*version)) return error("The update manifest has no valid version.");
    if (!url) return error("The update manifest has no url.");
    // size must be an unsigned integer above 0; a negative, float or zero size fails.
    if (!size.is_number_unsigned() || size.get<uint64_t>() == 0) return error("The update manifest has no valid size.");
    // 64 hex characters make the 32-byte SHA-256, and 128 make the 64-byte Ed25519 signature.
    if (!sha || !is_hex(*sha, 64)) return error("The update manifest has no valid sha256.");
    if (!sig || !is_hex(*sig, 128)) return error("The update manifest has no valid signature.");
    // Fields are copied only after every check has passed.
    m.version = *version;
    m.url = *url;
    m.size = size.get<uint64_t>();
    m.sha256 = *sha;
    m.signature = *sig;
    return m;
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
    auto a = parse_version(candidate);
    auto b = parse_version(running);
    return a && b && *a > *b;
}

Result<std::string> update_public_key(const fs::path& data_folder) {
    std::string hex;
    // In test mode a key file in the data folder comes first, then the variable, then the built-in
    // key; an empty file falls through to the next.
    if (is_test_mode()) {
        auto text = read_file_if_exists(data_folder / "update-key.pub");
        if (text && *text) hex = std::string(trim_white_space(**text));
    }
    if (hex.empty()) hex = env_or("QVN_UPDATE_KEY", kDefaultUpdateKey);
    auto key = hex_decode(hex);
    // The key must decode to exactly crypto_sign_PUBLICKEYBYTES bytes.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return error("The update key is not valid.");
    return *key;
}

Status verify_update_file(const fs::path& file, const UpdateManifest& manifest, std::string_view key) {
    auto bytes = read_file_if_exists(file);
    if (!bytes) return error(bytes.error());
    // A missing file is also reported as the wrong size.
    if (!*bytes || (*bytes)->size() != manifest.size) return error(std::string(wrong_size_text));
    const std::string& body = **bytes;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // The whole file is held in memory and hashed at once; a mismatch stops before the signature
    // is checked.
    if (hex_encode(std::span<const uint8_t>(digest, sizeof digest)) != manifest.sha256)
        return error("The download does not match its checksum.");
    auto sig = hex_decode(manifest.signature);
    // Any length mismatch fails through short-circuit before crypto_sign_verify_detached is called
    // on the whole body.
    if (!sig || sig->size() != crypto_sign_BYTES || key.size() != crypto_sign_PUBLICKEYBYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                    reinterpret_cast<const unsigned char*>(key.data())) != 0)
        return error("The download's signature is not valid.");
    return {};
}

OpResult op_check_update(App&, Json) {
    auto checked = check_for_update();
    if (!checked) return refuse(checked.error());
    // When no newer version exists, the result is null rather than a refusal.
    if (!checked->update) return op_null();
    return Json(checked->update->version);
}

OpResult op_install_update(App& app, Json) {
    auto checked = check_for_update();
    if (!checked) return refuse(checked.error());
    if (!checked->update) return refuse("No update is available.");
    const UpdateManifest& update = *checked->update;
    // The release url must pass the same https rule as the manifest address.
    if (Status allowed = check_update_address(update.url); !allowed) return refuse(allowed.error());

    auto program = program_path();
    if (!program) return refuse(program.error());
    // The download sits beside the program as "<program>.part", so the later rename replaces the
    // program in place.
    const fs::path part = fs::path(program->string() + ".part");
    // Downloaded and checked before anything is stopped: a bad file changes nothing.
    auto key = update_public_key(app.data_dir);
    if (!key) return refuse(key.error());
    // The download status is reused, so verification runs only after a good download.
    Status verified = fetch_to_file(update.url, part, update.size, kInstallerTimeLimit);
    if (verified) verified = verify_update_file(part, update, *key);
    if (!verified) {
        remove_quietly(part);
        return refuse(verified.error());
    }

    std::vector<std::string> holders = app_file_holders(program->string());
    // Other holders of the program file are polled once a second for up to 10 s.
    if (!holders.empty()) {
        log_info("ops", "{} has the app's file open, checking again for up to {} s", fmt::join(holders, ", "), kHolderWaitS);
        retry_until_deadline(std::chrono::seconds(kHolderWaitS), 1s, [&] {
            holders = app_file_holders(program->string());
            return holders.empty();
        });
    }
    // If the file is still held, nothing has been stopped yet: the part file is removed, a notice
    // is set, and the answer reports no install.
    if (!holders.empty()) {
        log_warn("ops", "not installing version {}: {} still has the app's file open", update.version,
                 fmt::join(holders, ", "));
        app.notice.set("Couldn't update.");
        remove_quietly(part);
        return Json{{"installed", false}};
    }

    log_info("ops", "installing version {}", update.version);
    auto& hooks = maintenance_hooks();
    // Resume data is saved before the hooks stop recording, export and jobs.
    save_resume(app);
    if (hooks.end_part) hooks.end_part(app);
    if (hooks.cancel_export) hooks.cancel_export(app);
    if (hooks.stop_jobs) hooks.stop_jobs(app);
    // Running jobs get up to 10 s, checked every 250 ms, to finish.
    if (hooks.job_running) retry_until_deadline(10s, 250ms, [&] { return !hooks.job_running(); });
    save_read_logs(app);
    // The folder is unlocked so that the restarted program can take the lock.
    unlock_data_folder(app.data_dir);

    struct stat st {};
    Status installed;
    // The new file gets the program's permission bits and then replaces it by rename; if any step
    // fails, the errno text is kept.
    if (::stat(program->c_str(), &st) != 0 || ::chmod(part.c_str(), st.st_mode & 07777) != 0 ||
        ::rename(part.c_str(), program->c_str()) != 0) {
        installed = error(os_error_text(errno));
    } else {
        kill_all_jobs();
        // Reaching the lines after this means the restart did not take over the process, so every
        // path below treats the install as failed.
        installed = restart_program(*program);
    }
    // After a successful rename the part file no longer exists, so this removes nothing.
    remove_quietly(part);
    // The folder lock is taken back and jobs resume; if the lock cannot be taken, the app ends.
    take_folder_back(app);
    log_warn("ops", "the update to version {} failed: {}", update.version, installed.error());
    return refuse(installed.error());
}

}  // namespace qvn
