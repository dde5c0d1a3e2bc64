/*
 * Assembles the application context and serves the embedded page assets. generated_context fills
 * the product data and the main window, checks that the page is present and splices each script's
 * hash into the policy. app_context builds that context once on a large-stack thread and ends the
 * process if it fails. serve_asset maps a request path to an asset key, decompresses the asset per
 * request, and falls back to index.html.
 */
#include "shell/context.hpp"

#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>

#include "base/ui_text.hpp"
#include "platform/process.hpp"

namespace qvn {

namespace {

constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

std::string_view content_type_of(std::string_view key) {
    // Only these four suffixes are recognised; any other key, including a licence text, is served
    // as plain UTF-8 text.
    if (key.ends_with(".html")) return "text/html; charset=utf-8";
    if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (key.ends_with(".css")) return "text/css; charset=utf-8";
    if (key.ends_with(".woff2")) return "font/woff2";
    return "text/plain; charset=utf-8";
}

const EmbeddedAsset* find_asset(std::string_view key) {
    for (const EmbeddedAsset& asset : embedded_assets)
        if (asset.key == key) return &asset;
    return nullptr;
}

std::string policy_with_scripts() {
    std::string policy(content_security_policy);
    const std::string_view anchor = "script-src 'self'";
    std::string sources;
    for (std::string_view source : embedded_script_sources) {
        sources += ' ';
        sources += source;
    }
    // The sources go right after the anchor, in table order: "script-src 'self';" becomes
    // "script-src 'self' 'sha256-…' 'sha256-…';".
    policy.insert(policy.find(anchor) + anchor.size(), sources);
    return policy;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
    size_t i = 0;
    for (uint32_t* part : parts) {
        size_t start = i;
        uint64_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + static_cast<uint64_t>(text[i] - '0');
            // Checked after each digit, so n never passes UINT32_MAX + 9 in 64 bits:
            // "4294967296.0.0" is rejected here.
            if (n > UINT32_MAX) return std::nullopt;
            ++i;
        }
        // Rejects an empty part and a leading zero: "1.2.3" passes, while "1..3", "01.2.3" and
        // "1.2" fail, and so does "1.2.3-rc" at the final size check.
        if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
        *part = static_cast<uint32_t>(n);
        if (part != &v.patch) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return v;
}

Result<AppContext> generated_context() {
    AppContext context;
    context.product_name = std::string(product_name);
    context.identifier = std::string(app_identifier);
    auto version = parse_semantic_version("0.65.0");
    if (!version) return error("the version is not a semantic version");
    context.version = *version;
    WindowSpec& main = context.main_window;
    main.label = "main";
    main.page = "index.html";
    main.width = 1280;
    main.height = 800;
    main.min_width = 960;
    main.min_height = 600;
    main.background = 0x0F1115;
    main.menu_bar = true;
    main.restore_state = true;
    if (!find_asset("/index.html")) return error("the page is not among the assets");
    context.policy = policy_with_scripts();
    return context;
}

const AppContext& app_context() {
    static const AppContext context = [] {
        std::optional<Result<AppContext>> made;
        // The function-local static runs this lambda once; any other caller waits until it
        // finishes.
        Status started = run_on_thread_with_stack(context_stack_bytes, [&] { made.emplace(generated_context()); });
        if (!started) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
            std::abort();
        }
        // `made` stays empty if the thread started but never ran the body.
        if (!made || !*made) {
            std::fprintf(stderr, "the generated context panicked during creation: %s\n",
                         made ? made->error().c_str() : "no context");
            // _Exit skips the usual flushing at exit, so the message is flushed first or it could
            // be lost.
            std::fflush(stderr);
            std::_Exit(101);
        }
        return std::move(**made);
    }();
    return context;
}

std::optional<std::string> asset_bytes(std::string_view key) {
    const EmbeddedAsset* asset = find_asset(key);
    if (!asset) return std::nullopt;
    std::string out(asset->raw_size, '\0');
    size_t size = out.size();
    auto* target = reinterpret_cast<uint8_t*>(out.data());
    // The buffer is sized to raw_size, so larger output fails in the decoder; the size check also
    // rejects a stream that decodes to fewer bytes.
    if (BrotliDecoderDecompress(asset->size, asset->data, &size, target) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset->raw_size) {
        return std::nullopt;
    }
    return out;
}

Asset serve_asset(const AppContext& context, std::string_view path) {
    if (size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    while (path.starts_with('/')) path.remove_prefix(1);
    // Every leading slash is stripped and exactly one is added back: "//util.js#x" becomes
    // "/util.js", and "" or "?board" becomes "/index.html".
    std::string key = "/" + std::string(path.empty() ? "index.html" : path);
    std::optional<std::string> bytes = asset_bytes(key);
    if (!bytes) {
        // An unknown key is answered with the page itself, so it gets the HTML type and the policy
        // header too.
        key = "/index.html";
        bytes = asset_bytes(key);
    }
    Asset asset;
    asset.body = bytes.value_or(std::string());
    asset.content_type = std::string(content_type_of(key));
    if (key.ends_with(".html")) asset.headers.emplace_back("Content-Security-Policy", context.policy);
    return asset;
}

}  // namespace qvn
