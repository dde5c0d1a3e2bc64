// The qvn executable: the extension worker when asked, otherwise the application.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/lifecycle.hpp"
#include "diag/crash.hpp"
#include "extensions/worker.hpp"
#include "jobs/descriptions.hpp"
#include "main/exit.hpp"
#include "main/setup.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

namespace qvn {
namespace {

// Exactly the first two arguments decide; a third one is not looked at.
bool is_worker_start(int argc, char** argv) {
    if (argc < 3) return false;
    return std::strcmp(argv[1], "--extension") == 0 &&
           (std::strcmp(argv[2], "describe") == 0 || std::strcmp(argv[2], "run") == 0);
}

std::shared_ptr<Host> make_host() {
    // The window host comes with a display; until then every start is windowless.
    return make_headless_host();
}

[[noreturn]] void app_main(int argc, char** argv) {
    // 1. Worker hand-over.
    if (is_worker_start(argc, argv)) {
        int code = extension_main(3, argv);
        std::exit(code);
    }

    // Before any thread: every later thread inherits the blocked session signals, SIGPIPE is
    // ignored, and descendants that lose their parent become ours.
    prepare_process_signals();
    become_child_subreaper();
    set_crash_cleanup(kill_all_jobs);

    // 2. The extension descriptions, ready before the window first asks.
    spawn_detached([] { (void)described_extensions(); });

    // 3, 4. The host, and one instance per user unless QVN_DIR chooses the folder.
    std::shared_ptr<Host> host = make_host();
    std::unique_ptr<SingleInstance> instance;
    if (!std::getenv("QVN_DIR")) {
        auto claimed = SingleInstance::claim(single_instance_dir(), [raw = host.get()] { raw->post([raw] { raw->show_main_window(); }); },
                                             instance);
        if (claimed && *claimed == SingleInstance::Outcome::handed_over) end_process(0);
        // Without the instance channel the data-folder lock still keeps two starts apart.
    }

    // 7-9. Handlers.
    // The host lives until the process ends; its handlers refer to it without owning it.
    Host* raw_host = host.get();
    host->set_window_event_handler(
        [raw_host](const std::string& label, WindowEvent event) { on_window_event(*raw_host, label, event); });
    host->set_scheme_handler(on_custom_scheme);
    host->set_exit_handler(on_exit);
    plug_start_steps(start_steps());

    // Session end: the same exit steps on the signal thread, then exit code 0.
    start_session_end_thread([](int sig) { end_session(sig); });

    // 11. The loop; set-up runs first inside it.
    SetupOptions options;
    options.api_switch = api_flag_from_start(argc, argv);
    auto result = host->run([&] { return setup_app(host, options); });
    if (!result) fatal("Failed to setup app: " + result.error());
    end_process(*result);
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) { qvn::app_main(argc, argv); }
