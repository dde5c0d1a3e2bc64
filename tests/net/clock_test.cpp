// The SNTP client against a responder on 127.0.0.1, the time-stamp arithmetic, and the clock
// thread's decision when to measure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/values.hpp"
#include "net/clock.hpp"
#include "support/fake_clocks.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;

// Answers SNTP requests; per exchange: how far its clock is ahead, how long it holds the answer
// back (counted in the delay, since it claims to answer at once), and what mode and stratum it
// puts in.
struct Reply {
    int64_t ahead_us = 0;
    std::chrono::milliseconds hold{0};
    uint8_t mode = 4;
    uint8_t stratum = 2;
};

class Responder {
public:
    explicit Responder(std::vector<Reply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        timeval wait{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int answered() const { return answered_; }

private:
    void serve() {
        while (!stop_) {
            uint8_t in[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 48) continue;
            const Reply r = replies_[std::min<size_t>(answered_, replies_.size() - 1)];
            const auto now = ntp_stamp(unix_now_us() + r.ahead_us);
            std::this_thread::sleep_for(r.hold);
            uint8_t out[48] = {};
            out[0] = static_cast<uint8_t>(0x20 | r.mode);
            out[1] = r.stratum;
            std::memcpy(out + 24, in + 40, 8);  // originate = the client's transmit stamp
            std::memcpy(out + 32, now.data(), 8);
            std::memcpy(out + 40, now.data(), 8);
            // Counted before sending: the client may be done before this thread runs again.
            ++answered_;
            ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::vector<Reply> replies_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST(Clock, NtpStampsRoundTripWithinOneMicrosecond) {
    const int64_t t1 = 1'760'900'000'123'456;
    auto stamp = ntp_stamp(t1);
    EXPECT_EQ(stamp, (std::array<uint8_t, 8>{0xEC, 0x9F, 0xB2, 0x20, 0x1F, 0x9A, 0xCF, 0xFA}));
    EXPECT_EQ(ntp_stamp_us(stamp.data(), t1), t1 - 1);  // the fraction is cut both ways
    // 2037-01-01 has wrapped the 32-bit seconds: it is read in the next era.
    const int64_t y2037 = (4'323'369'600LL - 2'208'988'800LL) * 1'000'000;
    auto later = ntp_stamp(y2037);
    EXPECT_EQ(later[0] << 24 | later[1] << 16 | later[2] << 8 | later[3], 28'402'304);
    EXPECT_EQ(ntp_stamp_us(later.data(), y2037 - 1'000'000), y2037);
}

TEST(Clock, QueryMeasuresOffsetAndKeepsTheShortestExchange) {
    // Delays of about 60, 20 and 40 ms: the second exchange, 200 ms ahead, is the one kept.
    Responder server({{100'000, 60ms}, {200'000, 20ms}, {300'000, 40ms}});
    auto sample = query_time_server(server.address());
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(server.answered(), 3);
    EXPECT_NEAR(static_cast<double>(sample->offset_us), 200'000 - 10'000, 8'000);  // half the delay is counted out
    // The 20 ms exchange: a loaded machine may add to its delay, but it stays below the next one's 40 ms.
    EXPECT_GE(sample->rtt_us, 19'000);
    EXPECT_LT(sample->rtt_us, 40'000);
}

TEST(Clock, AnswersThatAreNoTimeAnswersFail) {
    for (Reply bad : {Reply{0, 0ms, 4, 0}, Reply{0, 0ms, 4, 16}, Reply{0, 0ms, 3, 2}}) {
        Responder server({bad});
        auto sample = query_time_server(server.address());
        ASSERT_FALSE(sample);
        EXPECT_EQ(sample.error(), "not a time answer");
    }
    // A good exchange then a bad one: the good one stands.
    Responder mixed({{50'000}, {0, 0ms, 4, 0}});
    auto sample = query_time_server(mixed.address());
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_NEAR(static_cast<double>(sample->offset_us), 50'000, 8'000);
    EXPECT_FALSE(query_time_server("no-port"));
}

TEST(Clock, PassMeasuresWhenDueAndCorrectsTheClock) {
    reset_clock_for_tests();
    EXPECT_TRUE(same_value(clock_status(), Json{{"offset_us", nullptr}, {"rtt_us", nullptr}, {"ago_s", nullptr}, {"ok", true}}));
    int queries = 0;
    auto good = [&](const std::string&) -> Result<TimeSample> {
        ++queries;
        return TimeSample{3'600'000'000, 4'000, unix_now_us(), MonoClock::now()};
    };
    const uint64_t count = clock_measurements();
    EXPECT_TRUE(clock_pass(good));
    EXPECT_EQ(clock_measurements(), count + 1);
    EXPECT_FALSE(clock_pass(good));  // fresh: not due again
    EXPECT_EQ(queries, 1);
    EXPECT_NEAR(static_cast<double>(corrected_now_us() - unix_now_us()), 3.6e9, 50'000);
    Json status = clock_status();
    EXPECT_EQ(status["rtt_us"], 4'000);
    EXPECT_EQ(status["ago_s"], 0);
    EXPECT_EQ(status["ok"], true);

    // A failure keeps the last measurement and is retried only a minute later.
    reset_clock_for_tests();
    auto bad = [&](const std::string&) -> Result<TimeSample> {
        ++queries;
        return error("no answer");
    };
    EXPECT_FALSE(clock_pass(bad));
    EXPECT_EQ(clock_status()["ok"], false);
    EXPECT_FALSE(clock_pass(good));
    EXPECT_EQ(queries, 2);
    reset_clock_for_tests();
}

TEST(Clock, WallClockStepMovesNoTimeAndBringsANewMeasurement) {
    test::FakeClocks clocks;
    reset_clock_for_tests();
    int queries = 0;
    auto server = [&](const std::string&) -> Result<TimeSample> {
        ++queries;
        return TimeSample{750'000, 4'000, unix_now_us(), mono_now()};  // the server is 0.75 s ahead
    };
    ASSERT_TRUE(clock_pass(server));
    const int64_t measured = test::FakeClocks::wall_us.load() + 750'000;
    EXPECT_EQ(corrected_now_us(), measured);

    struct Step {
        int64_t wall_step_us;
        bool measures;
    };
    // Half a second either way is still the same clock; more is a clock that was set.
    for (const Step& step : {Step{400'000, false}, Step{-500'000, false}, Step{-3'600'000'000, true},
                             Step{500'001, true}, Step{86'400'000'000, true}}) {
        SCOPED_TRACE(step.wall_step_us);
        reset_clock_for_tests();
        test::FakeClocks::pass(1'000'000);
        ASSERT_TRUE(clock_pass(server));
        const int64_t before = corrected_now_us();
        test::FakeClocks::wall_us += step.wall_step_us;
        EXPECT_EQ(corrected_now_us(), before);  // every t_us made now is what it was
        EXPECT_EQ(clock_status()["offset_us"], before - unix_now_us());
        test::FakeClocks::pass(1'000'000);
        EXPECT_EQ(corrected_now_us(), before + 1'000'000);
        const int seen = queries;
        EXPECT_EQ(clock_pass(server), step.measures);
        EXPECT_EQ(queries, seen + (step.measures ? 1 : 0));
    }    reset_clock_for_tests();
}

TEST(Clock, NtpOverrideOnlyInTestMode) {
    ::setenv("QVN_NTP", "127.0.0.1:9", 1);
    EXPECT_EQ(time_server_address(), test_value() ? "127.0.0.1:9" : public_time_server);
    ::unsetenv("QVN_NTP");
    EXPECT_EQ(time_server_address(), public_time_server);
}

}  // namespace
}  // namespace qvn::net
