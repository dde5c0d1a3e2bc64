#include "platform/signals.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace qvn {

namespace {

constexpr size_t alt_stack_bytes = 256 * 1024;

// One thread's alternate signal stack; the one it replaced (a sanitizer may have set its own) is
// put back when the thread ends, before the memory goes.
class AltStack {
public:
    AltStack() {
        void* memory = ::mmap(nullptr, alt_stack_bytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = alt_stack_bytes;
        if (::sigaltstack(&ss, &previous_) != 0) {
            ::munmap(memory, alt_stack_bytes);
            return;
        }
        memory_ = memory;
    }
    ~AltStack() {
        if (!memory_) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory_) return;  // replaced since: keep it
        if (::sigaltstack(&previous_, nullptr) != 0) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (::sigaltstack(&off, nullptr) != 0) return;
        }
        ::munmap(memory_, alt_stack_bytes);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    void* memory_ = nullptr;
    stack_t previous_{};
};

}  // namespace

void use_alternate_signal_stack() { thread_local AltStack stack; }

void handle_fatal_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

void raise_with_default_action(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qvn
