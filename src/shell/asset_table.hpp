#pragma once
// The page assets as the build embeds them: one brotli stream per asset of the ui folder, keyed by
// its path with a leading "/", and the content-security-policy source of each script. The table
// itself is generated at build time (ui_assets.cpp); this header is its contract.

#include <array>
#include <cstddef>
#include <string_view>

namespace qvn {

struct EmbeddedAsset {
    std::string_view key;        // "/index.html", "/util.js", "/fonts/…"
    const unsigned char* data;   // the brotli stream
    size_t size;
    size_t raw_size;             // bytes once decompressed
};

inline constexpr size_t embedded_asset_count = 32;
inline constexpr size_t embedded_script_count = 22;

// In the order of the page: index.html, the 22 scripts as it loads them, the style sheets, the
// fonts and the licence texts.
extern const std::array<EmbeddedAsset, embedded_asset_count> embedded_assets;
// "'sha256-<base64 of the SHA-256 of the script>'", one per script, in the order of the table.
extern const std::array<std::string_view, embedded_script_count> embedded_script_sources;

}  // namespace qvn
