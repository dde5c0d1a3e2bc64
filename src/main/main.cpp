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
#include "net/fetch_planning.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "ops/window_commands.hpp"
#include "platform/single_instance.hpp"
#include "shell/context.hpp"
#include "shell/start.hpp"

namespace qvn {
namespace {

// Exactly the first two arguments decide; a third one is not looked at.
bool is_worker_start(int argc, char** argv) {
    if (argc < 3) return false;
    return std::strcmp(argv[1], "--extension") == 0 &&
           (std::strcmp(argv[2], "describe") == 0 || std::strcmp(argv[2], "run") == 0);
}

bool has_argument(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i)
        if (wanted == argv[i]) return true;
    return false;
}

// The window host when a display can be opened; windowless otherwise. In test mode `--windowless`
// keeps the window off a display that is only captured: GDK ends the process when its server goes.
std::shared_ptr<Host> make_host(int argc, char** argv) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool windowless = is_test_mode() && has_argument(argc, argv, "--windowless");
    if (!windowless && ((x11 && *x11) || (wayland && *wayland))) {
        GtkHostOptions options;
        // A WebDriver may drive the windows only in test mode, and only when asked to.
        options.automation = is_test_mode() && has_argument(argc, argv, "--automation");
        options.console_to_stdout = is_test_mode();
        options.warn = [](std::string_view text) { log_warn("shell", "{}", text); };
        options.page_loaded = [](std::string_view label) { log_info("shell", "the {} window's page is loaded", label); };
        if (auto host = make_gtk_host(options)) return host;
    }
    return make_headless_host();
}

// The page's commands go to the window commands with the sending window's label.
void on_page_command(PageCommand command, PageReply reply) {
    auto app = managed_app();
    if (!app) {
        reply(error(std::string("The app is still starting.")));
        return;
    }
    std::string name = command.command;
    WindowRequest request{std::move(command.command), std::move(command.window), std::move(command.args),
                          std::move(command.body)};
    auto shared = std::make_shared<PageReply>(std::move(reply));
    if (!handle_window_command(std::move(app), std::move(request), [shared](Result<Json> r) { (*shared)(std::move(r)); })) {
        (*shared)(error("command " + name + " not found"));
    }
}

[[noreturn]] void app_main(int argc, char** argv) {
    note_program_args(argc, argv);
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
    std::shared_ptr<Host> host = make_host(argc, argv);
    const AppContext& context = app_context();
    std::unique_ptr<SingleInstance> instance;
    if (!std::getenv("QVN_DIR")) {
        // Without the instance channel the data-folder lock still keeps two starts apart.
        if (auto dir = single_instance_dir()) {
            auto claimed = SingleInstance::claim(*dir, [raw = host.get()] { show_main_window(*raw); }, instance);
            if (claimed && *claimed == SingleInstance::Outcome::handed_over) end_process(0);
        }
    }

    // 7-9. Handlers.
    // The host lives until the process ends; its handlers refer to it without owning it.
    Host* raw_host = host.get();
    WindowActions actions;
    actions.close_board = [raw_host] { raw_host->destroy_window("board"); };
    actions.hide = [raw_host](const std::string& label) { raw_host->hide_window(label); };
    host->set_window_event_handler([raw_host, actions](const std::string& label, WindowEvent event) {
        on_window_event(*raw_host, label, event, actions);
    });
    host->set_asset_handler([&context](std::string_view path) { return serve_asset(context, path); });
    host->set_command_handler(on_page_command);
    shell_hooks().request_exit = [raw_host](std::shared_ptr<App> app) { request_app_exit(*raw_host, std::move(app)); };
    shell_hooks().history_transfers_active = [](App& app) { return net::history_transfers_active(app) > 0; };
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
