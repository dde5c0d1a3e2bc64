// Another X client holding a key: grabs the key given as an X keysym name with the modifiers
// given as words (ctrl alt shift super) on the root window, prints "grabbed" and waits to be ended.
//   qvn_test_grab_key F9 ctrl alt

#include <X11/Xlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
    unsigned mods = 0;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "ctrl")) mods |= ControlMask;
        if (!std::strcmp(argv[i], "alt")) mods |= Mod1Mask;
        if (!std::strcmp(argv[i], "shift")) mods |= ShiftMask;
        if (!std::strcmp(argv[i], "super")) mods |= Mod4Mask;
    }
    const unsigned ignored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (unsigned extra : ignored)
        XGrabKey(display, code, mods | extra, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    std::printf("grabbed\n");
    std::fflush(stdout);
    while (true) pause();
}
