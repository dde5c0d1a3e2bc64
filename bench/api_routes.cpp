// The local API's read and write routes on loopback, served by the application's own server over
// a populated App: a room of 4 members whose logs hold 5,000 notes each, all in one recording.
// Eight clients (the server's slots) read GET /v1/status and the recording's GET .../events; one
// client posts notes; one voice download of this PC's part measures the process's peak memory
// above what it held before, against the voice body (target: at most 1.5 times the body).
// Prints requests/s and latency percentiles of each read (a 503, every slot serving, or a
// connection closed unanswered to make room for a new one, is sent again and counts once, its
// wait included), the POST time, and the voice figures.
//
//   bench_api_routes   (QVN_BENCH_TINY=1: a few notes and requests, a small voice; no target judged)

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/lifecycle.hpp"
#include "app/app.hpp"
#include "rooms/paths.hpp"
#include "support/api_load.hpp"
#include "support/bench_tiny.hpp"
#include "support/busy_room.hpp"

using namespace qvn;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed blocks back for a while; the voice's peak is to count what the route
// holds, not what the sanitizer holds on to after it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace {

const std::string token(48, 'a');

// A VmRSS or VmHWM line of /proc/self/status, in bytes.
uint64_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::string_view(key).size(), nullptr, 10) * 1024;
    }
    return 0;
}

// From here on VmHWM counts from the present resident size.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// Writes this PC's voice of the first recording: init.mp4 and `pieces` pieces of `piece_bytes`.
uint64_t write_voice(const App& app, const test::BusyRoom& room, int pieces, size_t piece_bytes) {
    auto folder = capture_dir(app, room.id, room.first_set, room.members.front(), room.first_capture, "m");
    if (!folder) return 0;
    std::filesystem::create_directories(*folder);
    uint64_t total = 0;
    auto write = [&](const std::filesystem::path& path, size_t size, char fill) {
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        total += size;
    };
    write(*folder / std::string(init_segment_name), 700, 'i');
    for (int n = 1; n <= pieces; ++n) write(*folder / piece_name(uint32_t(n)), piece_bytes, char('a' + n % 26));
    return total;
}

void print_row(const char* route, const test::LoadFigures& f) {
    std::printf("%-34s %9.0f %10.1f %10.1f %10.1f %7llu %7llu %7d\n", route, f.per_second, f.mean_us, f.p50_us,
                f.p99_us, (unsigned long long)f.busy, (unsigned long long)f.unanswered, f.failures);
}

}  // namespace

int main() {
    const int notes_each = test::bench_size(5000, 20);
    const int status_requests = test::bench_size(500, 5);
    const int events_requests = test::bench_size(5, 2);
    const int posts = test::bench_size(20, 5);
    const int voice_pieces = test::bench_size(32, 4);
    const size_t piece_bytes = test::bench_size<size_t>(1 << 20, 16 << 10);
    constexpr int members = 4;
    constexpr int clients = 8;

    char pattern[] = "/tmp/qvn-bench-api-routes-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    // Any free port: a running qvn keeps the default one.
    ::setenv("QVN_API_PORT", "0", 1);

    auto app = std::make_shared<App>(SigningKey::generate());
    app->data_dir = dir;
    test::BusyRoomSize size{members, 1, members * notes_each, 0};
    size.notes_in_first_recording = true;
    const test::BusyRoom room = test::make_busy_room(*app, size);
    const uint64_t voice_bytes = write_voice(*app, room, voice_pieces, piece_bytes);
    const uint16_t port = test::serve_api(*app, token);
    std::error_code ec;
    if (port == 0) {
        std::filesystem::remove_all(dir, ec);
        return 1;
    }
    std::string set_path;
    for (char c : room.first_set) set_path += c == ' ' ? std::string("%20") : std::string(1, c);
    const std::string rec = "/v1/rooms/" + room.id + "/recordings/" + set_path;
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                             token + "\r\n";
    const std::string status_request = "GET /v1/status" + head + "\r\n";
    const std::string events_request = "GET " + rec + "/events" + head + "\r\n";
    const std::string voice_request = "GET " + rec + "/voices/" + room.members.front() + head + "\r\n";
    int failed = 0;

    // The first events answer folds every log; it stays out of the figures.
    size_t events_answer = 0;
    const auto first = Clock::now();
    {
        int fd = test::api_connect(port);
        if (fd >= 0 && ::send(fd, events_request.data(), events_request.size(), MSG_NOSIGNAL) > 0)
            if (auto answer = test::read_api_answer(fd); answer && answer->rfind("HTTP/1.1 200", 0) == 0)
                events_answer = answer->size();
        if (fd >= 0) ::close(fd);
    }
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    if (events_answer == 0) {
        std::fprintf(stderr, "the events route did not answer 200\n");
        stop_api(*app);
        std::filesystem::remove_all(dir, ec);
        return 1;
    }

    const test::LoadFigures status = test::api_load(port, status_request, 200, false, clients, status_requests, true);
    const test::LoadFigures events = test::api_load(port, events_request, 200, false, clients, events_requests, true);
    failed += status.failures + events.failures;

    // Notes posted one after another, each answered once it is in this PC's log.
    std::vector<double> post_ms;
    test::ApiClient poster{port, false};
    for (int i = 0; i < posts; ++i) {
        const std::string body = "{\"text\":\"posted " + std::to_string(i) + " #bench\",\"at_s\":1.5}";
        const std::string request = "POST " + rec + "/events" + head + "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        auto begin = Clock::now();
        if (!poster.request(request, 201)) ++failed;
        post_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::sort(post_ms.begin(), post_ms.end());
    double post_mean = 0;
    for (double v : post_ms) post_mean += v;
    post_mean /= double(std::max<size_t>(1, post_ms.size()));

    // One voice download: the peak resident size above the size before it.
    const bool peak_known = reset_peak();
    const uint64_t before = status_bytes("VmRSS:");
    auto voice_start = Clock::now();
    const std::optional<uint64_t> voice = test::api_body_size(port, voice_request, 200);
    const double voice_ms = std::chrono::duration<double, std::milli>(Clock::now() - voice_start).count();
    const uint64_t peak = status_bytes("VmHWM:");
    const uint64_t above = peak > before ? peak - before : 0;
    if (!voice || *voice != voice_bytes) ++failed;
    stop_api(*app);

    std::printf("local API routes: %d members, %d notes each in one recording; %d client threads\n", members,
                notes_each, clients);
    std::printf("events answer: %zu bytes; the first one alone (folding every log): %.1f ms\n", events_answer, first_ms);
    std::printf("%-34s %9s %10s %10s %10s %7s %7s %7s\n", "route", "req/s", "mean us", "p50 us", "p99 us", "503s",
                "closed", "failed");
    print_row("GET /v1/status", status);
    print_row("GET .../events", events);
    std::printf("POST .../events, %d one after another: mean %.2f ms, p50 %.2f ms, p99 %.2f ms\n", posts, post_mean,
                post_ms[post_ms.size() / 2], post_ms[std::min(post_ms.size() - 1, post_ms.size() * 99 / 100)]);
    const double ratio = voice_bytes ? double(above) / double(voice_bytes) : 0;
    std::printf("GET .../voices: body %llu bytes in %.1f ms; peak memory above before %llu bytes (%.2f x the body)%s\n",
                (unsigned long long)(voice ? *voice : 0), voice_ms, (unsigned long long)above, ratio,
                peak_known ? "" : " (peak not resettable here)");
    if (!test::bench_tiny() && peak_known)
        std::printf("voice peak target (at most 1.5 x the body): %s\n", ratio <= 1.5 ? "met" : "MISSED");

    std::filesystem::remove_all(dir, ec);
    return failed == 0 ? 0 : 1;
}
