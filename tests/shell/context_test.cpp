// The application context and the asset scheme: the embedded table is the ui folder, the policy
// is the fixed one with a source for each served script, and every path finds a page.

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/context.hpp"

namespace qvn {
namespace {

// Reads the file in the source tree's ui folder named by an asset key without its leading slash,
// e.g. "/util.js" gives ui/util.js. A missing file yields an empty string.
std::string ui_file(std::string_view key) {
    std::ifstream in(std::filesystem::path(QVN_SOURCE_DIR) / "ui" / std::string(key.substr(1)), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the first header with exactly that name, or an empty string when none matches.
std::string header(const Asset& asset, std::string_view name) {
    for (const auto& [key, value] : asset.headers)
        if (key == name) return value;
    return {};
}

TEST(AppContext, ProductDataAndTheMainWindow) {
    auto context = generated_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Qo Mirrowen");
    EXPECT_EQ(context->identifier, "dev.qo-mirrowen.app");
    EXPECT_EQ(context->version.minor, 65u);
    const WindowSpec& main = context->main_window;
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height), std::make_tuple(1280, 800, 960, 600));
    EXPECT_EQ(main.background, 0x0F1115u);
    EXPECT_EQ(updater_public_key.size(), 152u);
    // Per these cases, a two-part version, a part with a leading zero, and a pre-release suffix
    // are all rejected.
    EXPECT_FALSE(parse_semantic_version("0.65"));
    EXPECT_FALSE(parse_semantic_version("0.065.0"));
    EXPECT_FALSE(parse_semantic_version("1.2.3-beta"));
}

TEST(AppContext, TheTableIsTheUiFolderInPageOrder) {
    ASSERT_EQ(embedded_assets.size(), 32u);
    EXPECT_EQ(embedded_assets[0].key, "/index.html");
    EXPECT_EQ(embedded_assets[1].key, "/util.js");
    EXPECT_EQ(embedded_assets[22].key, "/feedback.js");
    EXPECT_EQ(embedded_assets[31].key, "/game-icons-LICENSE.txt");
    // Every embedded asset must match its source file byte for byte.
    for (const EmbeddedAsset& asset : embedded_assets) {
        auto bytes = asset_bytes(asset.key);
        ASSERT_TRUE(bytes) << asset.key;
        EXPECT_EQ(*bytes, ui_file(asset.key)) << asset.key;
    }
    EXPECT_FALSE(asset_bytes("/nope.js"));
}

TEST(AppContext, ThePolicyNamesEveryServedScript) {
    ASSERT_EQ(content_security_policy.size(), 232u);
    // sodium_init must succeed before the hash and base64 calls below.
    ASSERT_EQ(sodium_init() >= 0, true);
    const AppContext& context = app_context();
    std::string sources;
    for (const EmbeddedAsset& asset : embedded_assets) {
        if (!asset.key.ends_with(".js")) continue;
        std::string script = ui_file(asset.key);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
        // 64 bytes hold the 44 base64 characters of a 32-byte digest plus the terminator.
        char b64[64];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        std::string source = std::string("'sha256-") + b64 + "'";
        // 53 characters are the 8 of the opening quote and "sha256-", the 44 of base64 and the
        // closing quote.
        EXPECT_EQ(source.size(), 53u);
        sources += " " + source;
    }
    std::string expected(content_security_policy);
    // The hash sources go right after the script-src 'self' prefix, so the base policy must begin
    // with exactly that text.
    expected.insert(std::string_view("default-src 'self'; script-src 'self'").size(), sources);
    EXPECT_EQ(context.policy, expected);
    // Each of the 22 scripts adds 54 characters, a space plus its 53-character source, to the
    // 232-character base.
    EXPECT_EQ(context.policy.size(), 232u + 22 * 54);
}

TEST(AssetScheme, PathsQueriesAndTheFallback) {
    const AppContext& context = app_context();
    const std::string page = ui_file("/index.html");
    struct Case {
        std::string_view path, key, type;
    };
    const Case cases[] = {
        {"index.html", "/index.html", "text/html; charset=utf-8"},
        {"index.html?board", "/index.html", "text/html; charset=utf-8"},
        {"/index.html#top", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"missing/page", "/index.html", "text/html; charset=utf-8"},
        {"util.js?v=2", "/util.js", "text/javascript; charset=utf-8"},
        {"style.css", "/style.css", "text/css; charset=utf-8"},
        {"fonts/inter-latin-wght-normal.woff2", "/fonts/inter-latin-wght-normal.woff2", "font/woff2"},
        {"fonts/Inter-LICENSE.txt", "/fonts/Inter-LICENSE.txt", "text/plain; charset=utf-8"},
    };
    // Queries and fragments are dropped, a leading slash is optional, and an empty or unknown path
    // falls back to index.html. Only the page carries the policy header.
    for (const Case& c : cases) {
        Asset asset = serve_asset(context, c.path);
        EXPECT_EQ(asset.body, ui_file(c.key)) << c.path;
        EXPECT_EQ(asset.content_type, c.type) << c.path;
        EXPECT_EQ(header(asset, "Content-Security-Policy"), c.key == "/index.html" ? context.policy : "") << c.path;
    }
}

}  // namespace
}  // namespace qvn
