#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_name = "dev.qo-mirrowen.app.lock";
constexpr const char* socket_name = "dev.qo-mirrowen.app.sock";

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.data(), p.size());
    return true;
}

// Tells the running instance that another start happened. The first instance may still be
// between taking the lock and listening, so a refused connection is tried again for a moment.
bool tell_first(const fs::path& socket_path) {
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const char msg[] = "show\n";
            ssize_t ignored = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
            (void)ignored;
            ::close(fd);
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

struct SingleInstance::State {
    int lock_fd = -1;
    int listen_fd = -1;
    fs::path socket_path;
    std::atomic<bool> stopping{false};
    std::thread listener;
};

Result<fs::path> single_instance_dir(const fs::path& shared_tmp) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return fs::path(runtime);
    fs::path dir = shared_tmp / ("dev.qo-mirrowen.app-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    // /tmp is shared: another user may have made the name first, as a folder or a link, to catch
    // our socket. Only a real folder of ours that nobody else can enter will do.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return error(os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return error(dir.string() + " is not a private folder of this user");
    return dir;
}

Result<SingleInstance::Outcome> SingleInstance::claim(const fs::path& dir, std::function<void()> on_later_start,
                                                      std::unique_ptr<SingleInstance>& holder) {
    const fs::path lock_path = dir / lock_name;
    const fs::path socket_path = dir / socket_name;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return error(os_error_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK) return error(os_error_text(err));
        if (!tell_first(socket_path)) return error("the running instance does not answer");
        return Outcome::handed_over;
    }

    // We hold the lock, so a socket file there is a leftover of an ended instance.
    ::unlink(socket_path.c_str());
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !fill_address(socket_path, addr) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        int err = fd < 0 ? errno : (errno ? errno : ENAMETOOLONG);
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return error(os_error_text(err));
    }

    auto state = std::make_shared<State>();
    state->lock_fd = lock_fd;
    state->listen_fd = fd;
    state->socket_path = socket_path;
    state->listener = std::thread([state_ptr = state.get(), on_later_start = std::move(on_later_start)] {
        while (!state_ptr->stopping.load()) {
            int conn = ::accept4(state_ptr->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (state_ptr->stopping.load()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // What a later start sends is not used; the connection itself is the message.
            ::close(conn);
            if (!state_ptr->stopping.load() && on_later_start) on_later_start();
        }
    });
    holder.reset(new SingleInstance());
    holder->state_ = std::move(state);
    return Outcome::first;
}

SingleInstance::~SingleInstance() {
    if (!state_) return;
    state_->stopping = true;
    ::shutdown(state_->listen_fd, SHUT_RDWR);  // wakes the blocking accept
    if (state_->listener.joinable()) state_->listener.join();
    ::unlink(state_->socket_path.c_str());  // still under the lock: no later instance owns it yet
    ::close(state_->listen_fd);
    ::close(state_->lock_fd);
}

}  // namespace qvn
