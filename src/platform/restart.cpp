/*
 * Keeps the program's arguments under a lock, finds the running executable through /proc/self/exe,
 * and restarts by execv of that file with the noted arguments. note_program_args must have run
 * before restart_program, or the program path alone becomes argv[0]. Before the exec, every
 * descriptor above stderr is marked close-on-exec, so only a successful exec drops them.
 */
#include "platform/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

std::mutex g_args_lock;
std::vector<std::string> g_args;

// Marks every descriptor above stderr close-on-exec, so the new image starts with none of the old
// sockets, locks or files; nothing is closed should the exec fail.
void close_on_exec_all() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips ".", "..", any other non-numeric entry, stdin, stdout, stderr, and the directory's
        // own descriptor, which closedir closes afterwards.
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

void note_program_args(int argc, char** argv) {
    std::lock_guard lock(g_args_lock);
    g_args.assign(argv, argv + argc);
}

Result<fs::path> program_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return error(os_error_text(ec.value()));
    return path;
}

Status restart_program(const fs::path& program) {
    std::vector<std::string> args;
    {
        std::lock_guard lock(g_args_lock);
        args = g_args;
    }
    if (args.empty()) args.push_back(program.string());
    std::vector<char*> argv;
    // execv takes non-const char*, so the pointers point into the local copy, which stays alive
    // until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    close_on_exec_all();
    ::execv(program.c_str(), argv.data());
    return error(os_error_text(errno));
}

}  // namespace qvn
