#pragma once
// The windowless host's stand-in for the page in test mode: every window event becomes one JSON
// line {"event","payload"} in "window-events.jsonl" of the test folder, so end-to-end tests can
// see what a window would have been told. Bounded: once the file holds event_file_limit bytes,
// further events are dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/app_handle.hpp"

namespace qvn {

inline constexpr std::string_view event_file_name = "window-events.jsonl";
inline constexpr uint64_t event_file_limit = 16ull << 20;

class EventFileHandle : public AppHandle {
public:
    explicit EventFileHandle(std::filesystem::path file) : file_(std::move(file)) {}
    void emit(std::string_view event, const Json& payload) override;

private:
    std::filesystem::path file_;
    std::mutex lock_;
    uint64_t written_ = 0;
};

// The handle for a windowless process in test mode whose QVN_TEST names an existing folder by its
// absolute path; null otherwise.
std::shared_ptr<AppHandle> test_event_file_handle();

}  // namespace qvn
