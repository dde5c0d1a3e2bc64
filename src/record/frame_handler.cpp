#include "record/frame_handler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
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

// Two source rows into two luma rows and their chroma row, `n` (even) frame pixels. Each 2x2 block
// gives four luma values and the colour of its mean. Without a column table the source pixels of a
// row follow each other, a loop the compiler turns into vector code.
template <bool kColumnsAsIs>
void convert_row_pair(const uint8_t* __restrict s0, const uint8_t* __restrict s1, const uint32_t* __restrict cols,
                      uint8_t* __restrict l0, uint8_t* __restrict l1, uint8_t* __restrict uv, uint32_t n) {
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint32_t left = kColumnsAsIs ? 8 * i : cols[2 * i];
        const uint32_t next = kColumnsAsIs ? 8 * i + 4 : cols[2 * i + 1];
        const uint8_t* a = s0 + left;
        const uint8_t* b = s0 + next;
        const uint8_t* c = s1 + left;
        const uint8_t* d = s1 + next;
        l0[2 * i] = static_cast<uint8_t>(luma_of(a[2], a[1], a[0]));
        l0[2 * i + 1] = static_cast<uint8_t>(luma_of(b[2], b[1], b[0]));
        l1[2 * i] = static_cast<uint8_t>(luma_of(c[2], c[1], c[0]));
        l1[2 * i + 1] = static_cast<uint8_t>(luma_of(d[2], d[1], d[0]));
        const int r = (a[2] + b[2] + c[2] + d[2]) >> 2;
        const int g = (a[1] + b[1] + c[1] + d[1]) >> 2;
        const int bl = (a[0] + b[0] + c[0] + d[0]) >> 2;
        uv[2 * i] = static_cast<uint8_t>(u_of(r, g, bl));
        uv[2 * i + 1] = static_cast<uint8_t>(v_of(r, g, bl));
    }
}

// Frames a handler keeps for reuse: the writer's mailbox, the frame it writes, the last frame
// and one in the making, with room for a supervisor's copy.
constexpr size_t kKeptFrames = 6;

// A kept frame that nobody else holds any more, sized for `size` bytes, or a new one.
std::shared_ptr<std::vector<uint8_t>> unused_frame(Nv12Scratch& scratch, size_t size) {
    for (auto& frame : scratch.frames) {
        if (frame.use_count() != 1) continue;
        // Pairs with the release of the last other holder, whose reads of the frame come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        frame->resize(size);
        return frame;
    }
    auto frame = std::make_shared<std::vector<uint8_t>>(size);
    if (scratch.frames.size() < kKeptFrames) scratch.frames.push_back(frame);
    return frame;
}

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

Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh, Nv12Scratch& scratch) {
    std::shared_ptr<std::vector<uint8_t>> out = unused_frame(scratch, nv12_size(fw, fh));
    if (fw == 0 || fh == 0) return out;
    const uint32_t sw = picture.width;
    const uint32_t sh = picture.height;
    const FitRect fit = fit_rect(sw, sh, fw, fh);
    // A picture as wide as its place in the frame is read column for column; any other is sampled
    // through a table of source byte offsets, worked out once per frame rather than per pixel.
    const bool columns_as_is = fit.width == sw;
    if (!columns_as_is) {
        scratch.cols.resize(fit.width);
        for (uint32_t x = 0; x < fit.width; ++x) scratch.cols[x] = static_cast<uint32_t>(uint64_t(x) * sw / fit.width) * 4;
    }
    const uint32_t* cols = scratch.cols.data();
    uint8_t* luma = out->data();
    uint8_t* chroma = out->data() + static_cast<size_t>(fw) * fh;
    const uint32_t right = fit.x + fit.width;
    auto source_row = [&](uint32_t y) {
        return picture.bgra + static_cast<size_t>(uint64_t(y - fit.y) * sh / fit.height) * picture.stride;
    };
    auto pairs = [&](const tbb::blocked_range<uint32_t>& range) {
        for (uint32_t pair = range.begin(); pair != range.end(); ++pair) {
            const uint32_t y = pair * 2;
            uint8_t* l0 = luma + static_cast<size_t>(y) * fw;
            uint8_t* l1 = l0 + fw;
            uint8_t* uv = chroma + static_cast<size_t>(pair) * fw;
            if (fit.width == 0 || fit.height == 0 || y < fit.y || y >= fit.y + fit.height) {
                std::memset(l0, 16, fw);
                std::memset(l1, 16, fw);
                std::memset(uv, 128, fw);
                continue;
            }
            for (uint32_t bar : {0u, right}) {
                const uint32_t n = bar == 0 ? fit.x : fw - right;
                std::memset(l0 + bar, 16, n);
                std::memset(l1 + bar, 16, n);
                std::memset(uv + bar, 128, n);
            }
            const uint8_t* s0 = source_row(y);
            const uint8_t* s1 = source_row(y + 1);
            if (columns_as_is) convert_row_pair<true>(s0, s1, nullptr, l0 + fit.x, l1 + fit.x, uv + fit.x, fit.width);
            else convert_row_pair<false>(s0, s1, cols, l0 + fit.x, l1 + fit.x, uv + fit.x, fit.width);
        }
    };
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, fh / 2, 8), pairs);
    return out;
}

Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh) {
    Nv12Scratch scratch;
    return bgra_to_nv12(picture, fw, fh, scratch);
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
    Nv12Frame frame = bgra_to_nv12(picture, part->width, part->height, state.scratch);
    post_frame(*part, frame);
    recorder.last_frame.set(LastFrame{std::move(frame), part->width, part->height, now});
}

}  // namespace qvn
