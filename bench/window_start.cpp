// Start of the window: from launching qvn (test mode, a fresh data folder) until its main window's
// page has loaded, against a plain WebKitGTK window launched the same way that loads a static copy
// of the same page from files. Prints the median of 5 runs of each and their ratio (the target is
// at most 1.3: the app's own start-up, the embedded assets and the bridge cost little next to
// the web view itself). Uses $DISPLAY, or starts its own Xvfb.
//
//   bench_window_start [runs]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The static copy: a plain window, the page from files, "loaded" on stdout once it has loaded.
int static_window(const char* page) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::printf("loaded\n");
                         std::fflush(stdout);
                         std::_Exit(0);
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("file://") + page).c_str());
    gtk_main();
    return 1;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out_fd >= 0 ? out_fd : null, 1);
        ::dup2(null, 2);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ms from the launch of qvn until its log says the main window's page is loaded.
double app_run(const std::string& qvn) {
    qvn::test::TempDir dir("qvn-bench-window");
    const auto start = Clock::now();
    pid_t pid = spawn({qvn}, {"QVN_TEST=1", "QVN_DIR=" + dir.path.string()}, -1);
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (read_text(dir.path / "log.txt").find("the main window's page is loaded") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end(pid);
    return ms;
}

// ms from the launch of the static window until it reports its page loaded.
double static_run(const std::string& self, const fs::path& page) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const auto start = Clock::now();
    pid_t pid = spawn({self, "--static", page.string()}, {}, fds[1]);
    ::close(fds[1]);
    char buffer[16];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    double ms = n > 0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
    ::close(fds[0]);
    end(pid);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--static") return static_window(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string qvn = (fs::path(qvn::build::binary_dir) / "qvn").string();

    pid_t xvfb = -1;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::string name = ":" + std::to_string(90 + ::getpid() % 100);
        xvfb = spawn({"/usr/bin/Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, -1);
        ::setenv("DISPLAY", name.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    // The static copy: the same page and scripts, read from files.
    qvn::test::TempDir copy("qvn-bench-page");
    fs::copy(fs::path(qvn::build::source_dir) / "ui", copy.path, fs::copy_options::recursive);

    std::vector<double> app, plain;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(static_run(self, copy.path / "index.html"));
        app.push_back(app_run(qvn));
    }
    if (xvfb > 0) end(xvfb);
    const double a = median(app), p = median(plain);
    std::printf("window start, median of %d: qvn %.0f ms, static copy %.0f ms, ratio %.2f (target <= 1.3)\n", runs, a,
                p, p > 0 ? a / p : 0.0);
    return a > 0 && p > 0 ? 0 : 1;
}
