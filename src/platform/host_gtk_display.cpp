// The window's X display may go away under a running app (the server ends or crashes). GDK would
// end the process then; the app keeps recording voice and answering its API instead, and its
// windows stay without a display. The lost connection's socket is replaced by a pipe that is
// never readable, so that the main loop does not spin on the hung-up socket.

#include "platform/host_gtk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace qvn {

namespace {

std::function<void(std::string_view)>& lost_display_warn() {
    static std::function<void(std::string_view)> warn;
    return warn;
}

// Every display of the process: those of the screen source are closed by their callers.
int ignore_io_error(Display*) { return 0; }

void quiet_lost_display(Display* dpy, void*) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        dup3(fds[0], ConnectionNumber(dpy), O_CLOEXEC);
        close(fds[0]);  // the write end stays open: the replaced socket never becomes readable
    }
    if (lost_display_warn()) lost_display_warn()("the connection to the window's X display was lost");
}

}  // namespace

void survive_lost_display(std::function<void(std::string_view)> warn) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    lost_display_warn() = std::move(warn);
    XSetIOErrorHandler(ignore_io_error);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), quiet_lost_display, nullptr);
}

}  // namespace qvn
