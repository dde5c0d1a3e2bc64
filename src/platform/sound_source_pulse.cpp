// The sound server's side of sound capture, through libpulse. Each stream owns its own main loop
// and context, which only the thread that reads the stream iterates; nothing is threaded.
//
// A microphone is a record stream on a source. The game sound of "self" records the monitor of
// the default output. The game sound of a process tree records, for each of the tree's playing
// streams (sink inputs whose application.process.id lies in the tree), that one stream off its
// output's monitor, and sums them; sink-input events start a new scan.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "platform/sound_source.hpp"

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each connect, finish and wait_ready call measures this limit from its own start.
constexpr auto answer_limit = 3s;                                    // connecting, and every query
// capture_rate_hz/50 frames is 20 ms; times the frame size it gives the fragment asked of the
// server, for example 960 frames of 8 bytes, 7680 bytes, at 48 kHz.
constexpr uint32_t fragment_bytes = capture_rate_hz / 50 * float_frame_bytes;  // 20 ms
// A tenth of a second of frames; mix_into lets one monitored stream trail the others by at most
// this much.
constexpr size_t lag_limit_frames = capture_rate_hz / 10;             // 100 ms

// Every record stream asks for this layout: little-endian 32-bit floats in two interleaved
// channels, which ProcessTreeStream copies straight into floats.
const pa_sample_spec float_stereo{PA_SAMPLE_FLOAT32LE, capture_rate_hz, 2};

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// One main loop with its context, connected to the sound server.
class PulseLink {
public:
    PulseLink() = default;
    PulseLink(const PulseLink&) = delete;
    PulseLink& operator=(const PulseLink&) = delete;
    // The subscribe callback is cleared before disconnecting, so no event reaches an object being
    // torn down; the context goes before the main loop it was made on.
    ~PulseLink() {
        if (context_) {
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    // Makes the loop and the context, starts connecting without spawning a server, then steps the
    // loop until the context is ready, fails or runs past answer_limit. Whatever was made before a
    // failure is freed by the destructor.
    Status connect() {
        loop_ = pa_mainloop_new();
        if (!loop_) return error("the sound main loop could not be made");
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Qo Mirrowen");
        if (!context_) return error("the sound context could not be made");
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return error(context_error(context_));
        const auto deadline = Clock::now() + answer_limit;
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state)) return error(context_error(context_));
            if (Clock::now() >= deadline) return error("the sound server did not answer in time");
            if (!step(remaining(deadline))) return error("the sound main loop failed");
        }
    }

    // Waits at most `limit` for an event, then runs what is due; false when the loop broke.
    bool step(std::chrono::microseconds limit) {
        // A negative limit is clamped to zero, because libpulse reads a negative timeout as
        // waiting without limit.
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<int64_t>(0, limit.count()))) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }
    // One wait of at most `limit`, then whatever else is already due, without waiting again.
    bool pump(std::chrono::milliseconds limit) {
        if (!step(limit)) return false;
        // At most 16 further rounds that do not block, stopping as soon as a round dispatches
        // nothing, so one read cannot spin for long while events keep coming.
        for (int i = 0; i < 16; ++i) {
            if (pa_mainloop_prepare(loop_, 0) < 0 || pa_mainloop_poll(loop_) < 0) return false;
            const int ran = pa_mainloop_dispatch(loop_);
            if (ran < 0) return false;
            if (ran == 0) break;
        }
        return true;
    }

    // Runs the loop until the operation has ended.
    Status finish(pa_operation* op) {
        // A null operation means the request was refused at once; the context's error text says
        // why.
        if (!op) return error(context_error(context_));
        const auto deadline = Clock::now() + answer_limit;
        Status out;
        // Each round checks the context first, so a dropped connection ends the wait with its own
        // error instead of running out the deadline.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (Status ok = alive(); !ok) {
                out = ok;
                break;
            }
            if (Clock::now() >= deadline) {
                out = error("the sound server did not answer in time");
                break;
            }
            if (!step(remaining(deadline))) {
                out = error("the sound main loop failed");
                break;
            }
        }
        // After an early exit the operation is cancelled, so its callback cannot later write into
        // the caller's already-returned locals; a cancelled state after a normal end means the
        // server failed the request.
        if (!out) pa_operation_cancel(op);
        else if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) out = error(context_error(context_));
        pa_operation_unref(op);
        return out;
    }

    Status alive() const {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return error(context_error(context_));
        return {};
    }

    pa_context* context() const { return context_; }

private:
    // The time left, floored at zero, so step never receives a negative limit from here.
    static std::chrono::microseconds remaining(Clock::time_point deadline) {
        return std::max(std::chrono::microseconds(0),
                        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct ServerNames {
    std::string default_sink;
    std::string default_source;
};

// Either name is empty when the server reports none.
Result<ServerNames> server_names(PulseLink& link) {
    ServerNames names;
    auto got = [](pa_context*, const pa_server_info* info, void* out) {
        if (!info) return;
        auto* n = static_cast<ServerNames*>(out);
        n->default_sink = text_or_empty(info->default_sink_name);
        n->default_source = text_or_empty(info->default_source_name);
    };
    if (Status done = link.finish(pa_context_get_server_info(link.context(), got, &names)); !done) return error(done.error());
    return names;
}

struct SourceFacts {
    std::string name;
    std::string description;
    bool monitor = false;
};

// The source of that name, or none when the server knows none.
Result<std::optional<SourceFacts>> source_named(PulseLink& link, const std::string& name) {
    std::optional<SourceFacts> found;
    // libpulse calls this once per source and once more with eol set; only a call with info fills
    // found, so found stays empty when no source came back.
    auto got = [](pa_context*, const pa_source_info* info, int eol, void* out) {
        if (eol != 0 || !info) return;
        *static_cast<std::optional<SourceFacts>*>(out) =
            SourceFacts{text_or_empty(info->name), text_or_empty(info->description),
                        info->monitor_of_sink != PA_INVALID_INDEX};
    };
    if (Status done = link.finish(pa_context_get_source_info_by_name(link.context(), name.c_str(), got, &found));
        !done)
        return error(done.error());
    return found;
}

// Sink index -> the name of its monitor source.
Result<std::map<uint32_t, std::string>> sink_monitors(PulseLink& link) {
    std::map<uint32_t, std::string> out;
    auto got = [](pa_context*, const pa_sink_info* info, int eol, void* list) {
        // Sinks without a monitor source are left out, so scan skips the inputs playing on them.
        if (eol != 0 || !info || !info->monitor_source_name) return;
        (*static_cast<std::map<uint32_t, std::string>*>(list))[info->index] = info->monitor_source_name;
    };
    if (Status done = link.finish(pa_context_get_sink_info_list(link.context(), got, &out)); !done)
        return error(done.error());
    return out;
}

Result<std::string> default_monitor(PulseLink& link) {
    auto names = server_names(link);
    if (!names) return error(names.error());
    // The default sink's name is needed before its monitor can be looked up by name.
    if (names->default_sink.empty()) return error("the sound server has no default output");
    std::string monitor;
    auto got = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
        if (eol == 0 && info && info->monitor_source_name) *static_cast<std::string*>(out) = info->monitor_source_name;
    };
    if (Status done = link.finish(
            pa_context_get_sink_info_by_name(link.context(), names->default_sink.c_str(), got, &monitor));
        !done)
        return error(done.error());
    // An empty result means no sink info with a monitor came back for that name.
    if (monitor.empty()) return error("the default output " + names->default_sink + " has no monitor");
    return monitor;
}

// One record stream of float stereo at 48 kHz in 20 ms fragments.
class RecordStream {
public:
    RecordStream() = default;
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() {
        if (!stream_) return;
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Connects to `source`; with `sink_input`, only that playing stream of the monitored output.
    Status open(pa_context* context, const char* title, const std::string& source, std::optional<uint32_t> sink_input) {
        // A plain left/right map, matching the two channels of float_stereo.
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream_ = pa_stream_new(context, title, &float_stereo, &map);
        if (!stream_) return error(context_error(context));
        // Set before connecting: the record then carries only that one sink input's sound off the
        // monitor source, not everything playing on that output.
        if (sink_input && pa_stream_set_monitor_stream(stream_, *sink_input) < 0) return error(context_error(context));
        pa_buffer_attr attr;
        // Minus one leaves maxlength, tlength, prebuf and minreq to the server; only fragsize is
        // set. With ADJUST_LATENCY the server sizes its buffering to deliver about one 20 ms
        // fragment at a time, and DONT_MOVE keeps the stream from being moved to another source.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = fragment_bytes;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return error(context_error(context));
        return {};
    }

    // A stream never made counts as failed, so callers treat it as ended.
    pa_stream_state_t state() const { return stream_ ? pa_stream_get_state(stream_) : PA_STREAM_FAILED; }

    // Appends what has arrived; a hole in the stream counts as silence.
    Status drain(std::vector<uint8_t>& out) {
        // Nothing can be read before the stream is ready, and that is not an error.
        if (state() != PA_STREAM_READY) return {};
        while (true) {
            const size_t readable = pa_stream_readable_size(stream_);
            if (readable == static_cast<size_t>(-1)) return error(context_error(pa_stream_get_context(stream_)));
            if (readable == 0) return {};
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(stream_, &data, &n) < 0) return error(context_error(pa_stream_get_context(stream_)));
            // Zero bytes means nothing is queued, and libpulse says drop must not be called then.
            if (n == 0) return {};
            const size_t at = out.size();
            out.resize(at + n);
            // A hole comes as null data with a length; it becomes that many zero bytes, which read
            // as silent floats.
            if (data) std::memcpy(out.data() + at, data, n);
            else std::memset(out.data() + at, 0, n);
            // Each fragment is dropped once copied; the loop then peeks at the next until nothing
            // is readable.
            pa_stream_drop(stream_);
        }
    }

private:
    pa_stream* stream_ = nullptr;
};

// Steps the loop until the stream is ready. A failed or terminated stream, a dead context or the
// deadline ends the wait with an error.
Status wait_ready(PulseLink& link, RecordStream& stream) {
    const auto deadline = Clock::now() + answer_limit;
    while (stream.state() != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(stream.state())) return error(context_error(link.context()));
        if (Status ok = link.alive(); !ok) return ok;
        if (Clock::now() >= deadline) return error("the sound server did not start the stream in time");
        if (!link.step(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())))
            return error("the sound main loop failed");
    }
    return {};
}

// A single record stream: a microphone or the monitor of the default output.
class SingleStream final : public SoundStream {
public:
    // The link must be connected first; open_app and open_mic do that before calling.
    Status open(const char* title, const std::string& source) {
        if (Status ok = stream_.open(link_.context(), title, source, std::nullopt); !ok) return ok;
        return wait_ready(link_, stream_);
    }
    PulseLink& link() { return link_; }

    Status read(std::vector<uint8_t>& queue, std::chrono::milliseconds limit) override {
        // Waits up to limit for events, then copies whatever arrived; appending nothing within the
        // limit still counts as success.
        if (!link_.pump(limit)) return error("the sound main loop failed");
        if (Status ok = link_.alive(); !ok) return ok;
        if (stream_.state() != PA_STREAM_READY) return error("the sound stream ended");
        return stream_.drain(queue);
    }

private:
    PulseLink link_;  // declared first: the stream goes before its context
    RecordStream stream_;
};

// The summed playing streams of one process tree.
class ProcessTreeStream final : public SoundStream {
public:
    explicit ProcessTreeStream(uint32_t pid) : pid_(pid) {}
    // The monitors go first so their streams disconnect while the context lives; the callback is
    // cleared because this object is its userdata.
    ~ProcessTreeStream() override {
        monitors_.clear();
        if (link_.context()) pa_context_set_subscribe_callback(link_.context(), nullptr, nullptr);
    }

    // Connects, registers for sink-input events, then runs the first scan. The callback only
    // raises a flag; the scan itself runs later in read, outside the loop's dispatch.
    Status open() {
        if (Status ok = link_.connect(); !ok) return ok;
        auto changed = [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
            // Every sink-input event, whether new, changed or removed, asks for a rescan.
            static_cast<ProcessTreeStream*>(self)->scan_due_ = true;
        };
        pa_context_set_subscribe_callback(link_.context(), changed, this);
        if (Status ok = link_.finish(pa_context_subscribe(link_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr,
                                                          nullptr));
            !ok)
            return ok;
        return scan();
    }

    Status read(std::vector<uint8_t>& queue, std::chrono::milliseconds limit) override {
        if (!link_.pump(limit)) return error("the sound main loop failed");
        if (Status ok = link_.alive(); !ok) return ok;
        // A scan runs only after an event, so an idle read sends no queries.
        if (scan_due_) {
            if (Status ok = scan(); !ok) return ok;
        }
        std::vector<uint8_t> bytes;
        for (auto it = monitors_.begin(); it != monitors_.end();) {
            Monitor& m = *it->second;
            // The playing stream went away; the scan that its event asks for tidies the rest.
            if (!PA_STREAM_IS_GOOD(m.stream.state())) {
                it = monitors_.erase(it);
                continue;
            }
            bytes.clear();
            if (Status ok = m.stream.drain(bytes); !ok) return ok;
            // Keeps whole frames only: the byte count becomes floats rounded down to an even
            // count; for example, 20 bytes give 5 floats, of which 4 are kept.
            const size_t floats = bytes.size() / sizeof(float) / 2 * 2;
            const size_t at = m.samples.size();
            m.samples.resize(at + floats);
            if (floats > 0) std::memcpy(m.samples.data() + at, bytes.data(), floats * sizeof(float));
            ++it;
        }
        // Mixing runs even when monitors were erased in this round.
        mix_into(queue);
        return {};
    }

private:
    struct Monitor {
        uint32_t sink = 0;
        RecordStream stream;
        std::vector<float> samples;  // interleaved, not yet handed on
    };
    // pid stays empty when the property is absent or is not a plain decimal number that fits in 32
    // bits.
    struct Input {
        uint32_t index = 0;
        uint32_t sink = 0;
        std::optional<uint32_t> pid;
    };

    // Lists every sink input, keeps those whose process lies in the tree, drops monitors that are
    // no longer wanted, and opens monitors for the new ones. A monitor is not waited on: until it
    // is ready, its drain appends nothing.
    Status scan() {
        scan_due_ = false;
        std::vector<Input> inputs;
        auto got = [](pa_context*, const pa_sink_input_info* info, int eol, void* list) {
            if (eol != 0 || !info) return;
            Input in{info->index, info->sink, std::nullopt};
            if (const char* p = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
                uint64_t v = 0;
                // Digits only, so an empty string, a sign or any other character leaves pid unset;
                // the value is checked after each digit, so "1234" gives 1234 and an eleven-digit
                // number fails.
                bool digits = *p != '\0';
                for (const char* c = p; *c && digits; ++c) {
                    digits = *c >= '0' && *c <= '9';
                    v = v * 10 + static_cast<uint64_t>(*c - '0');
                    digits = digits && v <= UINT32_MAX;
                }
                if (digits) in.pid = static_cast<uint32_t>(v);
            }
            static_cast<std::vector<Input>*>(list)->push_back(in);
        };
        if (Status ok = link_.finish(pa_context_get_sink_input_info_list(link_.context(), got, &inputs)); !ok)
            return ok;
        std::map<uint32_t, uint32_t> wanted;  // sink input -> its sink
        // Inputs of pid_ itself count as well, since in_process_tree matches the ancestor.
        for (const Input& in : inputs)
            if (in.pid && in_process_tree(*in.pid, pid_)) wanted[in.index] = in.sink;
        // Drops monitors whose input is gone or has moved to another sink; a moved input is still
        // wanted, so it is reopened below on the new sink's monitor.
        std::erase_if(monitors_, [&](const auto& entry) {
            auto w = wanted.find(entry.first);
            return w == wanted.end() || w->second != entry.second->sink;
        });
        bool missing = false;
        // The sink list is queried only when some wanted input has no monitor yet.
        for (const auto& [index, sink] : wanted) missing = missing || !monitors_.count(index);
        if (!missing) return {};
        auto sinks = sink_monitors(link_);
        if (!sinks) return error(sinks.error());
        for (const auto& [index, sink] : wanted) {
            if (monitors_.count(index)) continue;
            auto source = sinks->find(sink);
            // Inputs on a sink with no known monitor are skipped; the next scan tries them again.
            if (source == sinks->end()) continue;
            auto m = std::make_unique<Monitor>();
            m->sink = sink;
            // A stream that cannot be monitored (it ended meanwhile) is left out.
            if (m->stream.open(link_.context(), "Game sound", source->second, index)) monitors_[index] = std::move(m);
        }
        return {};
    }

    // Hands on the frames that every stream has delivered; a stream more than 100 ms behind the
    // others counts as silent for the difference.
    void mix_into(std::vector<uint8_t>& queue) {
        // With no playing stream in the tree nothing is queued, not even silence.
        if (monitors_.empty()) return;
        size_t least = SIZE_MAX, most = 0;
        for (const auto& [index, m] : monitors_) {
            least = std::min(least, m->samples.size() / 2);
            most = std::max(most, m->samples.size() / 2);
        }
        // Normally only the frames every stream holds go out; once the gap passes the lag limit,
        // all of the furthest stream's frames go. For example, with a 4800-frame limit, A at 6000
        // and B at 0 send 6000 frames, with B adding nothing; A at 3000 and B at 1000 send 1000
        // frames, and A keeps 2000.
        const size_t frames = most - least > lag_limit_frames ? most : least;
        if (frames == 0) return;
        mixed_.assign(frames * 2, 0.0f);
        for (auto& [index, m] : monitors_) {
            const size_t take = std::min(frames * 2, m->samples.size());
            // Each stream adds what it has, up to frames, and contributes nothing past its end;
            // the sum is not scaled.
            for (size_t i = 0; i < take; ++i) mixed_[i] += m->samples[i];
            m->samples.erase(m->samples.begin(), m->samples.begin() + static_cast<ptrdiff_t>(take));
        }
        const size_t at = queue.size();
        // The mix is appended as native float bytes after what the caller already queued.
        queue.resize(at + mixed_.size() * sizeof(float));
        std::memcpy(queue.data() + at, mixed_.data(), mixed_.size() * sizeof(float));
    }

    uint32_t pid_;
    PulseLink link_;  // declared before the monitors: they go before the context
    std::map<uint32_t, std::unique_ptr<Monitor>> monitors_;
    std::vector<float> mixed_;
    bool scan_due_ = false;
};

class PulseSoundSource final : public SoundSource {
public:
    // With a pid the result is the process-tree mix; without one it is the monitor of the default
    // output.
    Result<std::unique_ptr<SoundStream>> open_app(const AppSoundTarget& target) override {
        if (target.pid) {
            auto stream = std::make_unique<ProcessTreeStream>(*target.pid);
            if (Status ok = stream->open(); !ok) return error(ok.error());
            return std::unique_ptr<SoundStream>(std::move(stream));
        }
        auto stream = std::make_unique<SingleStream>();
        // The stream's own link runs the query, so the lookup and the record share one connection.
        if (Status ok = stream->link().connect(); !ok) return error(ok.error());
        auto monitor = default_monitor(stream->link());
        if (!monitor) return error(monitor.error());
        if (Status ok = stream->open("Game sound", *monitor); !ok) return error(ok.error());
        return std::unique_ptr<SoundStream>(std::move(stream));
    }

    Result<OpenedMic> open_mic(std::string_view id) override {
        auto stream = std::make_unique<SingleStream>();
        PulseLink& link = stream->link();
        if (Status ok = link.connect(); !ok) return error(ok.error());
        std::optional<SourceFacts> source;
        // An empty id, or a name the server does not know, falls back to the default source below.
        if (!id.empty()) {
            auto named = source_named(link, std::string(id));
            if (!named) return error(named.error());
            source = *named;
        }
        if (!source) {
            auto names = server_names(link);
            if (!names) return error(names.error());
            if (names->default_source.empty()) return error("the sound server has no microphone");
            auto named = source_named(link, names->default_source);
            if (!named) return error(named.error());
            if (!*named) return error("the default microphone " + names->default_source + " is gone");
            source = *named;
        }
        if (Status ok = stream->open("Microphone", source->name); !ok) return error(ok.error());
        OpenedMic opened;
        if (!source->description.empty()) opened.name = source->description;
        opened.stream = std::move(stream);
        return opened;
    }

    // Lists the sources that are not monitors and marks the server's default one, skipping any
    // without a name or description; the connection lives only for this call.
    Result<std::vector<MicEntry>> list_mics() override {
        PulseLink link;
        if (Status ok = link.connect(); !ok) return error(ok.error());
        auto names = server_names(link);
        if (!names) return error(names.error());
        std::vector<SourceFacts> sources;
        auto got = [](pa_context*, const pa_source_info* info, int eol, void* list) {
            if (eol != 0 || !info || !info->name || !info->description) return;
            static_cast<std::vector<SourceFacts>*>(list)->push_back(
                SourceFacts{info->name, info->description, info->monitor_of_sink != PA_INVALID_INDEX});
        };
        if (Status ok = link.finish(pa_context_get_source_info_list(link.context(), got, &sources)); !ok)
            return error(ok.error());
        std::vector<MicEntry> out;
        for (const SourceFacts& s : sources)
            if (!s.monitor) out.push_back(MicEntry{s.name, s.description, s.name == names->default_source});
        return out;
    }
};

// Guards reading and replacing the installed source.
std::mutex g_source_lock;

std::shared_ptr<SoundSource>& installed() {
    // Made on the first call with the pulse source.
    static std::shared_ptr<SoundSource> source = make_pulse_sound_source();
    return source;
}

// Reads the parent pid from /proc/<pid>/stat; none when the file cannot be read or does not parse.
std::optional<uint32_t> parent_of(uint32_t pid) {
    auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    unsigned parent = 0;
    // After the ')' come the state letter and then the parent pid.
    if (std::sscanf(stat->c_str() + close + 1, " %c %u", &state, &parent) != 2) return std::nullopt;
    return parent;
}

}  // namespace

std::shared_ptr<SoundSource> make_pulse_sound_source() { return std::make_shared<PulseSoundSource>(); }

std::shared_ptr<SoundSource> sound_source_ptr() {
    std::lock_guard g(g_source_lock);
    return installed();
}

void set_sound_source(std::shared_ptr<SoundSource> source) {
    std::lock_guard g(g_source_lock);
    // A null argument brings back the pulse source, so a source is installed at all times.
    installed() = source ? std::move(source) : make_pulse_sound_source();
}

bool in_process_tree(uint32_t pid, uint32_t ancestor) {
    // Zero as the ancestor never matches; the walk also stops at pid 0, at a process listed as its
    // own parent, or when a parent cannot be read.
    if (ancestor == 0) return false;
    // Bounded: a parent chain is never deeper than this on a real system.
    for (int depth = 0; depth < 256 && pid != 0; ++depth) {
        if (pid == ancestor) return true;
        auto parent = parent_of(pid);
        if (!parent || *parent == pid) return false;
        pid = *parent;
    }
    return false;
}

}  // namespace qvn
