#pragma once
// A PulseAudio server of a test's own: its socket, home and runtime folder in the test folder,
// two null outputs ("qvn_game", the default, and "qvn_voice") and a microphone "qvn_mic" that
// hears whatever plays on "qvn_voice". Players are ffmpeg tones sent to one of the outputs. The
// server and every player are ended by their pid (the whole job), also when the test fails.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace qvn::test {

// Whether pulseaudio and ffmpeg can be started (for QVN_NEED_TOOL).
bool pulse_tools_present();

class PulseServer {
public:
    explicit PulseServer(std::filesystem::path dir);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits until it answers (at most 10 s); false with `failure` set.
    bool start();
    // Kills the server (SIGKILL, as a crash would) and waits for its end.
    void kill();
    bool running() const { return server_.has_value() && server_->running(); }
    pid_t pid() const { return server_ ? server_->pid() : -1; }

    // "unix:<socket>", for PULSE_SERVER.
    std::string address() const;
    // PULSE_SERVER for a process that should use this server.
    std::vector<std::pair<std::string, std::optional<std::string>>> client_env() const;

    // A player of `expression` (an aevalsrc expression of t) on `sink`, for `seconds` (0: until
    // it is stopped). `wrapped`: started by a shell that waits for it, so the player is a child
    // of the returned process. The pid of the started process, or -1.
    pid_t play(const std::string& sink, const std::string& expression, double seconds = 0, bool wrapped = false);
    // Ends one player by its pid.
    void stop_player(pid_t pid);

    std::string log_text() const;
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path dir_;
    std::optional<JobChild> server_;
    std::vector<JobChild> players_;
    std::string failure_;
};

}  // namespace qvn::test
