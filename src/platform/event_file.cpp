/*
 * Writes each emitted event as one JSON line, appending to the handle's file, which is opened anew
 * for each event under the mutex; test_event_file_handle yields a handle only for an existing
 * folder named by an absolute path.
 */
#include "platform/event_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/values.hpp"
#include "platform/fs.hpp"

namespace qvn {

void EventFileHandle::emit(std::string_view event, const Json& payload) {
    std::string line = to_json_text(Json{{"event", std::string(event)}, {"payload", payload}});
    line += '\n';
    std::lock_guard guard(lock_);
    // Counts only bytes this handle has written, and only after a successful write: a 100-byte
    // line is dropped once more than 16777116 of the 16777216 are counted.
    if (written_ + line.size() > event_file_limit) return;
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write_all(fd, line)) written_ += line.size();
    ::close(fd);
}

std::shared_ptr<AppHandle> test_event_file_handle() {
    const auto& value = test_value();
    if (!value || value->empty()) return nullptr;
    const std::filesystem::path folder(*value);
    std::error_code ec;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec)) return nullptr;
    return std::make_shared<EventFileHandle>(folder / event_file_name);
}

}  // namespace qvn
