#pragma once
// A private X server for tests: Xvfb on a free display number of its own choosing, ended by pid.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvn::testing {

class Xvfb {
public:
    // Starts `Xvfb -displayfd FD -screen 0 WxHx24 -nolisten tcp -noreset`; display() is empty when it
    // failed. Without -noreset the server resets whenever its last client leaves, and a client that
    // connects during the reset is turned away. A `display` such as ":57" takes that number instead
    // of a free one (a server started again).
    explicit Xvfb(const std::string& screen = "1920x1080x24", const std::string& display = "");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Kills the server now (SIGKILL) and reaps it; its lock and socket go with it, so that a
    // later server cannot take the number while another one holds it. With `hold_number` this
    // process keeps the number from servers of other tests running meanwhile (their own socket
    // address and lock stay taken), until a server is started on it again from this process.
    void kill_now(bool hold_number = false);

private:
    void end(int signal);

    pid_t pid_ = -1;
    std::string display_;
};

bool xvfb_installed();

}  // namespace qvn::testing

namespace qvn::testing {

// A program run on `display` (with SDL's dummy sound), killed and reaped by pid when it goes.
class XClient {
public:
    XClient(const std::string& display, const std::vector<std::string>& argv);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace qvn::testing
