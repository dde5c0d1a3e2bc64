#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace qvn::testing {

bool xvfb_installed() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (std::filesystem::exists(std::filesystem::path(dir) / "Xvfb")) return true;
    return false;
}

namespace {

// Display numbers this process keeps from other servers: a bound, never listening socket on the
// number's abstract address, which a starting server tries first and skips when taken, while a
// client's connect there is refused at once.
std::mutex g_held_lock;
std::map<std::string, int> g_held;

void keep_number_taken(const std::string& display) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return;
    }
    std::lock_guard g(g_held_lock);
    g_held[display] = fd;
}

void release_number(const std::string& display) {
    std::lock_guard g(g_held_lock);
    auto it = g_held.find(display);
    if (it == g_held.end()) return;
    ::close(it->second);
    g_held.erase(it);
}

std::filesystem::path lock_of(const std::string& display) { return "/tmp/.X" + display.substr(1) + "-lock"; }

// The pid a display's lock names; 0 when there is none.
long lock_owner(const std::string& display) {
    std::ifstream in(lock_of(display));
    long owner = 0;
    return in >> owner ? owner : 0;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, const std::string& display) {
    // A number this process held for itself is handed to the new server.
    if (display.size() > 1) release_number(display);
    if (display.size() > 1 && lock_owner(display) == static_cast<long>(getpid())) {
        std::error_code ec;
        std::filesystem::remove(lock_of(display), ec);
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // A test killed at its time limit takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        if (display.empty())
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
        else
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    else end(SIGKILL);
}

void Xvfb::end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    // A server that ends by itself removes its lock and socket; give it a moment before SIGKILL.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    // Left behind by SIGKILL: two servers starting later could both take the stale number.
    if (display_.size() > 1) {
        const std::string number = display_.substr(1);
        const std::filesystem::path lock = "/tmp/.X" + number + "-lock";
        std::ifstream in(lock);
        long owner = 0;
        if (in >> owner && owner == static_cast<long>(pid_)) {
            std::error_code ec;
            std::filesystem::remove("/tmp/.X11-unix/X" + number, ec);
            std::filesystem::remove(lock, ec);
        }
    }
    pid_ = -1;
}

void Xvfb::kill_now(bool hold_number) {
    if (!hold_number || pid_ <= 0 || display_.size() < 2) return end(SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    keep_number_taken(display_);
    // The dead server's lock is replaced in one step by one naming this process, written the way
    // the server writes its own (the pid in 10 columns and a newline).
    const std::filesystem::path lock = lock_of(display_);
    const std::filesystem::path held = lock.string() + ".held";
    {
        std::ofstream out(held, std::ios::trunc);
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
        out << text;
    }
    std::error_code ec;
    std::filesystem::rename(held, lock, ec);
    std::filesystem::remove("/tmp/.X11-unix/X" + display_.substr(1), ec);
}

Xvfb::~Xvfb() { end(SIGTERM); }

}  // namespace qvn::testing

namespace qvn::testing {

XClient::XClient(const std::string& display, const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

XClient::~XClient() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace qvn::testing
