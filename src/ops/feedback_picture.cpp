/*
 * Captures the main window and its monitor, shrinks each into an RGB PNG under the feedback byte
 * limit, and gives them to the dialog as Base64 data URLs. The raw PNG bytes go into the feedback
 * cache. shrink_to_png samples the BGRX pixels at a growing step and encodes each try through
 * libpng into a string in memory, until one try fits.
 */
#include <png.h>

#include <csetjmp>

#include "ops/feedback.hpp"

namespace qvn {

namespace {

// Reached by the libpng callbacks through the error and io pointers: out collects the encoded
// bytes, and error keeps libpng's message.
struct PngWrite {
    std::string out;
    std::string error;
};

Result<std::string> encode_rgb_png(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
    PngWrite state;
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, &state,
        [](png_structp p, png_const_charp message) {
            // Records the message and jumps back to the setjmp below. The warning callback ignores
            // warnings.
            static_cast<PngWrite*>(png_get_error_ptr(p))->error = message;
            png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    if (!png) return error("The picture could not be encoded.");
    png_infop info = png_create_info_struct(png);
    // setjmp returns nonzero only after a libpng error has jumped back. The structs are then
    // freed, and the recorded message is returned.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return error(state.error.empty() ? "The picture could not be encoded." : state.error);
    }
    png_set_write_fn(
        png, &state,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<PngWrite*>(png_get_io_ptr(p))->out.append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + size_t(y) * width * 3));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::move(state.out);
}

// Rounds the quotient up. For example, ceil_div(1601, 1600) is 2.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

std::optional<std::string> picture_png(Host* host, bool screen) {
    auto picture = window_picture(host, "main", screen);
    // A failed capture or shrink gives no picture, and its error text is dropped.
    if (!picture) return std::nullopt;
    auto shrunk = shrink_to_png(*picture);
    if (!shrunk) return std::nullopt;
    return std::move(shrunk->png);
}

}  // namespace

Result<ShrunkPicture> shrink_to_png(const WindowPicture& picture) {
    const uint32_t width = picture.width, height = picture.height;
    if (width < 1 || height < 1) return error("The window is hidden.");
    if (picture.bgrx.size() < size_t(width) * height * 4) return error("The window could not be captured.");
    // The step at which the width falls to 400 or less. For a width of 3840, the steps run from
    // ceil(3840/1600) = 3, where the width is 1280, up to 10, where it is 384.
    const uint32_t last = ceil_div(width, 400);
    for (uint32_t step = ceil_div(width, 1600);; ++step) {
        if (step > last) return error("The picture is too large.");
        // The same step on both axes keeps the aspect ratio.
        const uint32_t w = ceil_div(width, step), h = ceil_div(height, step);
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (uint32_t y = 0; y < h; ++y) {
            // Output row y samples source row y × step. h is rounded up, so the last sampled row
            // is still inside the picture, and the same holds for columns.
            const uint8_t* row = picture.bgrx.data() + size_t(y) * step * width * 4;
            uint8_t* out = rgb.data() + size_t(y) * w * 3;
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* px = row + size_t(x) * step * 4;
                // BGRX becomes RGB; the X byte is dropped.
                out[x * 3 + 0] = px[2];
                out[x * 3 + 1] = px[1];
                out[x * 3 + 2] = px[0];
            }
        }
        auto png = encode_rgb_png(rgb, w, h);
        if (!png) return error(png.error());
        // The first step that fits is returned, together with the step itself.
        if (png->size() <= feedback_picture_max_bytes) return ShrunkPicture{std::move(*png), step};
    }
}

Json feedback_picture(App&, Host* host) {
    std::optional<std::string> app_png = picture_png(host, false);
    std::optional<std::string> screen_png = picture_png(host, true);
    auto url = [](const std::optional<std::string>& png) {
        return png ? Json("data:image/png;base64," + base64_text(*png)) : Json(nullptr);
    };
    Json answer{{"app", url(app_png)}, {"screen", url(screen_png)}};
    // This replaces the whole cache and drops the diagnostics and log of an earlier preview, so a
    // preview must follow the snap.
    with_feedback_cache([&](FeedbackCache& cache) {
        cache.diagnostics.clear();
        cache.log.clear();
        cache.app = std::move(app_png);
        cache.screen = std::move(screen_png);
    });
    return answer;
}

}  // namespace qvn
