// The port mapper on whatever network the test runs: stopping never hangs the endpoint's exit, and a mapping
// made (where a router answers) is withdrawn by the stop.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <chrono>

#include "quic/port_map.hpp"

namespace qvn::quic::detail {
namespace {

TEST(PortMapper, StopsPromptlyAndWithdrawsWhatItMapped) {
    std::mutex m;
    std::optional<asio::ip::udp::endpoint> last;
    for (int wait_ms : {0, 1500}) {
        PortMapper mapper(40999, [&](std::optional<asio::ip::udp::endpoint> ep) {
            std::lock_guard g(m);
            last = ep;
        });
        mapper.start();
        mapper.refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        const auto t0 = std::chrono::steady_clock::now();
        mapper.stop();
        mapper.stop();  // twice is harmless
        // A stop waits at most for the attempt under way (one UPnP search), never for a whole retry schedule.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    }
    EXPECT_FALSE(last.has_value());
}

}  // namespace
}  // namespace qvn::quic::detail
