/*
 * Keeps one shared record of the last time-server measurement under a mutex. The detached thread
 * calls clock_pass once a second: it copies the record, decides whether a new measurement is due,
 * queries the server outside the lock, then writes the result and re-anchors the corrected time.
 * query_time_server builds SNTP requests with ntp_stamp and reads the answers with ntp_stamp_us;
 * clock_status reads the same record.
 */
#include "net/clock.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/saturating.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"

namespace qvn::net {

namespace {

struct ClockRecord {
    int64_t offset_us = 0;
    int64_t rtt_us = 0;
    int64_t measured_wall_us = 0;
    std::optional<Instant> measured_at;
    std::optional<Instant> failed_at;
};

std::mutex clock_mutex;
ClockRecord clock_record;
std::atomic<uint64_t> measurement_count{0};

constexpr int64_t us_per_s = 1'000'000;
constexpr size_t ntp_packet = 48;
constexpr size_t ntp_receive_buffer = 512;
constexpr int exchanges = 3;

// Division rounding toward minus infinity: −7 / 2 gives −4, not −3, so negative times before 1970
// split into seconds and a non-negative remainder.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t mono_us(Instant::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

std::string os_text(int err) { return std::strerror(err); }

// Closes the socket on every early return of the query.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

uint64_t clock_measurements() { return measurement_count.load(); }

Json clock_status() {
    std::lock_guard lock(clock_mutex);
    const ClockRecord& r = clock_record;
    Json out = {{"offset_us", nullptr}, {"rtt_us", nullptr}, {"ago_s", nullptr}, {"ok", !r.failed_at.has_value()}};
    if (r.measured_at) {
        const Instant now = mono_now();
        out["offset_us"] = clock_offset_us();
        out["rtt_us"] = r.rtt_us;
        out["ago_s"] = std::chrono::duration_cast<std::chrono::seconds>(now - *r.measured_at).count();
    }
    return out;
}

std::array<uint8_t, 8> ntp_stamp(int64_t unix_us) {
    const int64_t secs = floor_div(unix_us, us_per_s);
    // micros is below 10^6, so shifting it by 32 fits in 64 bits; 1,500,000 µs gives seconds 1 and
    // fraction 2^31.
    const uint64_t micros = static_cast<uint64_t>(unix_us - secs * us_per_s);
    const uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(secs) + ntp_unix_gap_s);
    const uint32_t lo = static_cast<uint32_t>((micros << 32) / us_per_s);
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(hi >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(lo >> (24 - 8 * i));
    }
    return out;
}

int64_t ntp_stamp_us(const uint8_t* stamp, int64_t near_us) {
    uint64_t field = 0, fraction = 0;
    for (int i = 0; i < 4; ++i) {
        field = field << 8 | stamp[i];
        fraction = fraction << 8 | stamp[4 + i];
    }
    const int64_t near_1900 = floor_div(near_us, us_per_s) + static_cast<int64_t>(ntp_unix_gap_s);
    // Picks the multiple of 2^32 that puts the 32-bit seconds within 2^31 s of `near`: with near
    // at 2^32+5 s, a field of 3 gives 2^32+3, while a field of 2^32−2 lands in the era before, 7 s
    // earlier.
    const int64_t era = floor_div(near_1900 + (int64_t(1) << 31) - static_cast<int64_t>(field), int64_t(1) << 32);
    const int64_t secs_1900 = era * (int64_t(1) << 32) + static_cast<int64_t>(field);
    return secs_1900 * us_per_s + static_cast<int64_t>((fraction * us_per_s) >> 32) -
           static_cast<int64_t>(ntp_unix_gap_s) * us_per_s;
}

Result<TimeSample> query_time_server(const std::string& address) {
    // rfind keeps the colons inside an IPv6 address in the host part; the brackets are then
    // stripped for getaddrinfo.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return error("no port in the time server address " + address);
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return error(rc == EAI_SYSTEM ? os_text(errno) : std::string(::gai_strerror(rc)));
    if (found == nullptr) return error("no address");
    sockaddr_storage server{};
    const socklen_t server_len = found->ai_addrlen;
    // Only the first resolved address is tried.
    std::memcpy(&server, found->ai_addr, found->ai_addrlen);
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    Socket sock;
    sock.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return error(os_text(errno));
    // The zeroed address binds to any local address and any port of the server's family.
    sockaddr_storage any{};
    socklen_t any_len = 0;
    if (family == AF_INET6) {
        any.ss_family = AF_INET6;
        any_len = sizeof(sockaddr_in6);
    } else {
        any.ss_family = AF_INET;
        any_len = sizeof(sockaddr_in);
    }
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0) return error(os_text(errno));
    timeval wait{3, 0};
    // recv fails after 3 s without an answer, which ends the exchanges.
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return error(os_text(errno));
    // A connected datagram socket sends without an address and only receives from that server.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&server), server_len) != 0) return error(os_text(errno));

    std::optional<TimeSample> kept;
    std::string failure;
    for (int i = 0; i < exchanges; ++i) {
        const int64_t t1 = unix_now_us();
        uint8_t request[ntp_packet] = {};
        request[0] = 0x23;  // leap 0, version 4, mode 3 (client)
        const auto sent_stamp = ntp_stamp(t1);
        std::memcpy(request + 40, sent_stamp.data(), 8);
        if (::send(sock.fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
            failure = os_text(errno);
            break;
        }
        uint8_t answer[ntp_receive_buffer] = {};
        ssize_t got = ::recv(sock.fd, answer, sizeof answer, 0);
        if (got < 0) {
            failure = os_text(errno);
            break;
        }
        const int64_t t4 = unix_now_us();
        const Instant arrived = mono_now();
        const bool mode_server = (answer[0] & 0x07) == 4;
        const bool stratum_ok = answer[1] >= 1 && answer[1] <= 15;
        if (got < static_cast<ssize_t>(ntp_packet) || !mode_server || !stratum_ok ||
            std::memcmp(answer + 24, sent_stamp.data(), 8) != 0) {
            failure = "not a time answer";
            break;
        }
        const int64_t t2 = ntp_stamp_us(answer + 32, t1);
        const int64_t t3 = ntp_stamp_us(answer + 40, t1);
        // With t1=0, t2=110, t3=112, t4=20 µs the offset is (110+92)/2 = 101 and the delay 20−2 =
        // 18; the sample with the smallest delay is kept.
        const int64_t offset = ((t2 - t1) + (t3 - t4)) / 2;
        const int64_t delay = (t4 - t1) - (t3 - t2);
        if (!kept || delay < kept->rtt_us) kept = TimeSample{offset, delay, t4, arrived};
    }
    // An exchange that fails after an earlier one succeeded still returns the kept sample.
    if (kept) return *kept;
    return error(failure.empty() ? std::string("no answer") : failure);
}

std::string time_server_address() {
    const char* ntp = std::getenv("QVN_NTP");
    // QVN_NTP is honoured only while test_value() has a value.
    if (ntp != nullptr && test_value().has_value()) return ntp;
    return public_time_server;
}

bool clock_pass(const TimeQuery& query) {
    // A copy of the record, so the lock is not held during the network query.
    const ClockRecord seen = [] {
        std::lock_guard lock(clock_mutex);
        return clock_record;
    }();
    const Instant now = mono_now();
    bool due = false;
    if (seen.failed_at) {
        due = now - *seen.failed_at > std::chrono::seconds(59);
    } else if (!seen.measured_at) {
        due = true;
    } else {
        // Drift is the wall clock against the value projected from the last measurement by the
        // monotonic clock: measured at 1,000,000,000 µs, 10 s later the wall clock reading
        // 1,010,600,000 gives 600,000 µs and forces a new measurement.
        const int64_t drift = unix_now_us() - (seen.measured_wall_us + mono_us(now - *seen.measured_at));
        due = now - *seen.measured_at > std::chrono::seconds(3599) || drift >= 500'001 || drift <= -500'001;
    }
    if (!due) return false;
    auto sample = query(time_server_address());
    if (sample) {
        {
            std::lock_guard lock(clock_mutex);
            clock_record.offset_us = sample->offset_us;
            clock_record.rtt_us = sample->rtt_us;
            clock_record.measured_wall_us = sample->measured_wall_us;
            clock_record.measured_at = sample->measured_at;
            clock_record.failed_at.reset();
            // From here on the corrected time runs on the monotonic clock, whatever the wall clock does.
            set_clock_anchor(add_saturating(sample->measured_wall_us, sample->offset_us), sample->measured_at);
            // The count rises under the same lock as the record, so a reader never sees the new
            // count with the old record.
            measurement_count.fetch_add(1);
        }
        log_info("net", "time check: this PC is {} ms off, round trip {} ms", sample->offset_us / 1000,
                 sample->rtt_us / 1000);
        return true;
    }
    {
        std::lock_guard lock(clock_mutex);
        // The old measurement stays in the record; only `ok` in clock_status turns false.
        clock_record.failed_at = mono_now();
    }
    // Only the first failure in a row is logged, since repeated failures retry every minute.
    if (!seen.failed_at) log_warn("net", "time check failed: {}", sample.error());
    return false;
}

void start_clock_thread() {
    std::thread([] {
        // The first pass runs at once; later passes wait one second.
        for (bool first = true;; first = false) {
            if (!first) std::this_thread::sleep_for(std::chrono::seconds(1));
            clock_pass();
        }
    }).detach();
}

Status start_clock_step(const std::shared_ptr<App>&) {
    try {
        // std::thread reports a failure to start with std::system_error, turned here into an error
        // status.
        start_clock_thread();
    } catch (const std::system_error& e) {
        // The PC keeps its own uncorrected clock.
        log_error("net", "could not start the clock thread: {}", e.what());
        return error(std::string("could not start the clock thread: ") + e.what());
    }
    return {};
}

void reset_clock_for_tests() {
    std::lock_guard lock(clock_mutex);
    clock_record = ClockRecord{};
    clear_clock_anchor();
}

}  // namespace qvn::net
