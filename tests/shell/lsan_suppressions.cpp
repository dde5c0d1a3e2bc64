// GLib, GIO and libnotify keep process-wide caches (types, the bus connection) that live until
// the process ends; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libnotify\nleak:libdbus-1\n";
}
