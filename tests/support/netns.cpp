#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qvn::test {

std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

bool run_ip(const std::vector<std::string>& args, std::string* why) {
    const std::string ip = ip_tool();
    if (ip.empty()) {
        if (why) *why = "iproute2 (ip) is not installed";
        return false;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all = {ip};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0) return false;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && why) {
        *why = "ip";
        for (auto& a : args) *why += " " + a;
        *why += ": " + text;
    }
    return ok;
}

bool run_in_netns(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) work();
    });
    t.join();
    return entered;
}

bool NetnsSet::add(const std::string& name, std::string* why) {
    if (!run_ip({"netns", "add", name}, why)) return false;
    names_.push_back(name);
    return run_ip({"-n", name, "link", "set", "lo", "up"}, why);
}

void NetnsSet::clear() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) run_ip({"netns", "del", *it});
    names_.clear();
}

}  // namespace qvn::test
