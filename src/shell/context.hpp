#pragma once
// The application context: the product data, the main window's entry, the content security policy
// of the pages and the embedded page assets, built once at start and read-only afterwards (any
// thread may read it). Serving an asset decompresses its stream per request.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/host.hpp"
#include "shell/asset_table.hpp"

namespace qvn {

inline constexpr std::string_view app_identifier = "dev.qo-mirrowen.app";
inline constexpr std::string_view package_name = "qo-mirrowen";

// The policy of every page, before the script sources are added to its script-src.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: qvn: "
    "http://qvn.localhost; font-src 'self'; media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost "
    "qvn: http://qvn.localhost";

// The public key the updater checks release packages against: the two-line minisign public-key
// file, base64. Only the public half belongs in the program.
inline constexpr std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0RGNTM3NDJFMUUxNTNDRQpSV1RPVStIaFFqZjFmU3Vkb05MR0sxK2xM"
    "VXFSNkRpbjZuaHJ5b0FCT3JkN2RBOGFObzZDNG1QWAo=";

struct SemanticVersion {
    uint32_t major = 0, minor = 0, patch = 0;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppContext {
    std::string product_name;
    std::string identifier;
    SemanticVersion version;
    WindowSpec main_window;  // "main": 1280 × 800, at least 960 × 600, #0F1115, page "index.html"
    std::string policy;      // the served policy: script-src with the 22 script sources
};

// Builds the context; an error when a part of it is malformed.
Result<AppContext> generated_context();

// The context, made once on a thread with an 8 MiB stack while the caller waits. A failure ends
// the process: "unable to create thread with 8MiB stack" when the thread cannot start, exit code
// 101 with one line on the standard error stream when the context cannot be made.
const AppContext& app_context();

// The decompressed bytes of an asset by its key ("/index.html"); nothing for an unknown key or a
// stream that does not decompress to its recorded size.
std::optional<std::string> asset_bytes(std::string_view key);

// The answer of the asset scheme for a request path ("index.html?board", "/util.js"): the path is
// cut at "?" or "#", an empty or unknown path gets index.html, and an HTML answer carries the
// policy in its Content-Security-Policy header.
Asset serve_asset(const AppContext& context, std::string_view path);

}  // namespace qvn
