#include "extensions/worker.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "extensions/fd_io.hpp"
#include "extensions/json_read.hpp"
#include "extensions/table.hpp"
#include "platform/signals.hpp"

namespace qvn {

bool is_extension_request(int argc, char** argv) {
    if (argc < 3) return false;
    if (std::strcmp(argv[1], "--extension") != 0) return false;
    return std::strcmp(argv[2], "describe") == 0 || std::strcmp(argv[2], "run") == 0;
}

namespace ext {

void serve_describe(int out_fd) {
    // The application finds a cut answer unreadable; nothing to do about a failed write here.
    (void)write_describe(out_fd, describe_table());
}

std::string run_final_line(std::string_view input, int out_fd) {
    auto value = read_json_value(input);
    if (!value) return error_line(value.error());
    const Json& api = field(*value, "api");
    if (!api.is_number_integer() || as_uint(api) != 1u) return error_line("api");
    auto job = read_job(*value);
    if (!job) return error_line(job.error());
    const ExtensionEntry* entry = find_extension(job->extension);
    if (!entry || !entry->run) return error_line("unknown extension");

    ProgressSink progress = [out_fd](double fraction) {
        // A reader that has gone will not see a result either; end here with the agreed code.
        if (!write_all(out_fd, progress_line(fraction))) std::_Exit(1);
    };
    auto result = entry->run(*job, progress);
    if (!result) return error_line(result.error());
    return output_line(*result);
}

void serve_run(int in_fd, int out_fd) {
    std::string input = read_to_end(in_fd);
    (void)write_all(out_fd, run_final_line(input, out_fd));
}

}  // namespace ext

int extension_main(int argc, char** argv) {
    if (!is_extension_request(argc, argv)) return 2;
    // A closed pipe must show as a failed write (exit code 1), not end the worker by a signal.
    ignore_broken_pipes();
    if (std::strcmp(argv[2], "describe") == 0) {
        ext::serve_describe(STDOUT_FILENO);
    } else {
        ext::serve_run(STDIN_FILENO, STDOUT_FILENO);
    }
    return 0;
}

}  // namespace qvn
