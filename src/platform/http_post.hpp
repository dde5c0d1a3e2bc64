#pragma once
// One JSON POST over HTTP(S) with time limits, for the feedback report. No redirects are followed:
// the body goes to the address it was meant for or nowhere.

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace qvn {

struct PostLimits {
    std::chrono::seconds step{30};   // to connect, and for any stretch without progress
    std::chrono::seconds total{60};  // the whole exchange
};

// The answer's body (at most 64 KiB) on a 2xx status. An error status fails with
// "The server answered (NNN)" and the first line of its body; anything else with the transport's text.
Result<std::string> post_json(const std::string& url, const std::string& body, PostLimits limits = {});

}  // namespace qvn
