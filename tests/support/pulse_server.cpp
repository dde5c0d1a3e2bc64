#include "support/pulse_server.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/media_tools.hpp"

namespace qvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool pulse_tools_present() { return on_path("pulseaudio") && on_path("pactl") && on_path("ffmpeg"); }

PulseServer::PulseServer(fs::path dir) : dir_(std::move(dir)) {}

PulseServer::~PulseServer() {
    for (JobChild& p : players_)
        if (p.running()) terminate_job(p);
    kill();
}

std::string PulseServer::address() const { return "unix:" + (dir_ / "native").string(); }

std::vector<std::pair<std::string, std::optional<std::string>>> PulseServer::client_env() const {
    return {{"PULSE_SERVER", address()}};
}

bool PulseServer::start() {
    std::error_code ec;
    fs::create_directories(dir_ / "home", ec);
    fs::create_directories(dir_ / "run", ec);
    ::chmod((dir_ / "run").c_str(), 0700);
    fs::remove(dir_ / "native", ec);
    {
        std::ofstream script(dir_ / "qvn.pa");
        script << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=qvn_game\n"
               << "load-module module-null-sink sink_name=qvn_voice\n"
               << "load-module module-remap-source source_name=qvn_mic master=qvn_voice.monitor\n"
               << "set-default-sink qvn_game\n"
               << "set-default-source qvn_mic\n";
    }
    Command c("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=file:" + (dir_ / "pulse.log").string(),
                             "-F", (dir_ / "qvn.pa").string()});
    c.env = {{"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    c.in = Stdio::null;
    c.out = Stdio::null;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    if (!child) {
        failure_ = child.error();
        return false;
    }
    server_ = std::move(*child);
    Command info("pactl", {"info"});
    info.env = client_env();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (!server_->running()) break;
        if (fs::exists(dir_ / "native") && run_captured(info, 0, 3s)) return true;
        std::this_thread::sleep_for(50ms);
    }
    failure_ = "the sound server did not answer: " + log_text();
    kill();
    return false;
}

void PulseServer::kill() {
    if (!server_) return;
    if (server_->running()) terminate_job(*server_);
    server_.reset();
}

pid_t PulseServer::play(const std::string& sink, const std::string& expression, double seconds, bool wrapped) {
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                     "aevalsrc=" + expression + ":s=48000"};
    if (seconds > 0) args.insert(args.end(), {"-t", std::to_string(seconds)});
    // A short buffer: the tone reaches the output at once rather than after seconds of prebuffering.
    args.insert(args.end(), {"-f", "pulse", "-buffer_duration", "40", "-device", sink, "qvn test tone"});
    Command c("ffmpeg", args);
    if (wrapped) {
        std::string line = "ffmpeg";
        for (const std::string& a : args) line += " " + test::quoted(fs::path(a));
        c = Command("/bin/sh", {"-c", line + " & wait"});
    }
    c.env = client_env();
    c.in = Stdio::null;
    c.out = Stdio::null;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    if (!child) return -1;
    players_.push_back(std::move(*child));
    return players_.back().pid();
}

void PulseServer::stop_player(pid_t pid) {
    for (JobChild& p : players_)
        if (p.pid() == pid && p.running()) terminate_job(p);
}

std::string PulseServer::log_text() const {
    std::ifstream in(dir_ / "pulse.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qvn::test
