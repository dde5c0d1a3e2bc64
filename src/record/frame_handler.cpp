#include "record/frame_handler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/parallel_for.h>

#include "record/capture_state.hpp"
#include "record/capture_view.hpp"
#include "record/feeds.hpp"
#include "record/recorder.hpp"
#include "record/supervisor.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

std::mutex g_busy_lock;
std::optional<Instant> g_busy_since;

struct BusyMark {
    explicit BusyMark(Instant now) {
        std::lock_guard g(g_busy_lock);
        g_busy_since = now;
    }
    ~BusyMark() {
        std::lock_guard g(g_busy_lock);
        g_busy_since.reset();
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
};

uint32_t scaled_side(double v, uint32_t limit) {
    uint32_t s = 0;
    if (v > 0) s = v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
    if (s < 3) s = 2;
    s = std::min(s, limit);
    return s & ~1u;
}

inline int luma_of(int r, int g, int b) { return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16; }
inline int u_of(int r, int g, int b) { return ((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128; }
inline int v_of(int r, int g, int b) { return ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128; }

}  // namespace

FitRect fit_rect(uint32_t sw, uint32_t sh, uint32_t fw, uint32_t fh) {
    const double kw = double(fw) / double(sw);
    const double kh = double(fh) / double(sh);
    const double k = std::isnan(kh) ? kw : std::min(kw, kh);
    FitRect r;
    r.width = scaled_side(double(sw) * k, fw);
    r.height = scaled_side(double(sh) * k, fh);
    r.x = ((fw - r.width) / 2) & ~1u;
    r.y = ((fh - r.height) / 2) & ~1u;
    return r;
}

Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh, std::vector<uint8_t>& rows) {
    auto out = std::make_shared<std::vector<uint8_t>>(nv12_size(fw, fh));
    if (fw == 0 || fh == 0) return out;
    const uint32_t sw = picture.width;
    const uint32_t sh = picture.height;
    const size_t packed = static_cast<size_t>(sw) * 4;
    const uint8_t* pixels = picture.bgra;
    if (picture.stride != packed) {
        if (rows.size() < packed * sh) rows.resize(packed * sh);
        tbb::parallel_for(uint32_t(0), sh, [&](uint32_t y) {
            std::memcpy(rows.data() + packed * y, picture.bgra + picture.stride * y, packed);
        });
        pixels = rows.data();
    }
    const FitRect fit = fit_rect(sw, sh, fw, fh);
    uint8_t* luma = out->data();
    uint8_t* chroma = out->data() + static_cast<size_t>(fw) * fh;
    auto sample = [&](uint32_t x, uint32_t y) {
        const size_t sx = static_cast<size_t>(uint64_t(x - fit.x) * sw / fit.width);
        const size_t sy = static_cast<size_t>(uint64_t(y - fit.y) * sh / fit.height);
        return pixels + sy * packed + sx * 4;
    };
    tbb::parallel_for(uint32_t(0), fh / 2, [&](uint32_t pair) {
        const uint32_t y = pair * 2;
        uint8_t* l0 = luma + static_cast<size_t>(y) * fw;
        uint8_t* l1 = l0 + fw;
        uint8_t* uv = chroma + static_cast<size_t>(pair) * fw;
        const bool row_inside = fit.width > 0 && fit.height > 0 && y >= fit.y && y < fit.y + fit.height;
        for (uint32_t x = 0; x < fw; x += 2) {
            if (!row_inside || x < fit.x || x >= fit.x + fit.width) {
                l0[x] = l0[x + 1] = l1[x] = l1[x + 1] = 16;
                uv[x] = uv[x + 1] = 128;
                continue;
            }
            const uint8_t* p[4] = {sample(x, y), sample(x + 1, y), sample(x, y + 1), sample(x + 1, y + 1)};
            uint8_t* l[4] = {l0 + x, l0 + x + 1, l1 + x, l1 + x + 1};
            int r = 0, g = 0, b = 0;
            for (int i = 0; i < 4; ++i) {
                *l[i] = static_cast<uint8_t>(luma_of(p[i][2], p[i][1], p[i][0]));
                r += p[i][2];
                g += p[i][1];
                b += p[i][0];
            }
            r /= 4;
            g /= 4;
            b /= 4;
            uv[x] = static_cast<uint8_t>(u_of(r, g, b));
            uv[x + 1] = static_cast<uint8_t>(v_of(r, g, b));
        }
    });
    return out;
}

Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh) {
    std::vector<uint8_t> rows;
    return bgra_to_nv12(picture, fw, fh, rows);
}

bool FramePacer::take(std::chrono::nanoseconds elapsed) {
    if (next_due_ && elapsed < *next_due_) return false;
    if (next_due_ && elapsed < *next_due_ + frame_interval) next_due_ = *next_due_ + frame_interval;
    else next_due_ = elapsed + frame_interval;
    return true;
}

std::optional<Instant> frame_handler_busy_since() {
    std::lock_guard g(g_busy_lock);
    return g_busy_since;
}

void frame_handler(const std::shared_ptr<App>& app, FrameHandlerState& state, const ScreenPicture& picture,
                   Instant now) {
    CaptureCounters& counters = capture_counters();
    counters.pictures_arrived += 1;
    BusyMark busy(now);
    if (picture.width < 2 || picture.height < 2) return;
    auto wanted = wanted_capture(*app, true);
    if (wanted && wanted->voice_only) return;
    std::lock_guard g(state.lock);
    if (!state.pacer.take(std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.started_at))) return;
    counters.frames_captured += 1;
    RecorderState& recorder = app->recorder;
    recorder.last_picture_at.set(now);
    const PictureSize size =
        remember_picture_size(recorder, in_recording_session(*app), picture.width & ~1u, picture.height & ~1u);
    auto needs = app_supervisor_needs(app);
    std::shared_ptr<CapturePart> part = part_supervisor(recorder, *needs, size);
    if (!part || part->voice_only || !pictures_fed(*part) || part->width == 0 || part->height == 0) return;
    Nv12Frame frame = bgra_to_nv12(picture, part->width, part->height, state.rows);
    post_frame(*part, frame);
    recorder.last_frame.set(LastFrame{std::move(frame), part->width, part->height, now});
}

}  // namespace qvn
