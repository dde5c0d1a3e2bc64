#pragma once
// The windowless host: the main loop is a task queue on the main thread; there are no windows,
// so the scheme and window events arrive only from code (tools and tests call deliver_*).

#include <mutex>

#include "platform/host.hpp"
#include "platform/host_tasks.hpp"

namespace qvn {

class HeadlessHost : public Host {
public:
    bool has_window() const override { return false; }
    Result<int> run(std::function<Status()> setup) override;
    void post(std::function<void()> task) override;
    void request_exit(int code) override;
    void set_exit_handler(std::function<void()> handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_scheme_handler(SchemeHandler handler) override;
    void show_main_window() override {}
    void show_message(MessageKind kind, std::string_view caption, std::string_view text) override;
    void emit(std::string_view, const Json&) override {}

    // Hands a scheme request to the registered handler on the main thread, as a web view would.
    void deliver_scheme_request(SchemeRequest request, SchemeResponder responder);
    // Hands a window event to the registered handler on the main thread.
    void deliver_window_event(std::string label, WindowEvent event);

private:
    HostTasks tasks_;
    std::mutex mutex_;  // the handlers
    std::function<void()> exit_handler_;
    WindowEventHandler window_handler_;
    SchemeHandler scheme_handler_;
};

}  // namespace qvn
