#pragma once
// The window framework's application handle as the App needs it. The host implements it; a
// windowless App (tests, tools) has none, and emits then go nowhere.

#include <string_view>

#include "base/json.hpp"

namespace qvn {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event with a JSON payload to the window. Failures are the host's and are dropped.
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace qvn
