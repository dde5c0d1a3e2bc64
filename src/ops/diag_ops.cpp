#include <cerrno>
#include <cstring>
#include <fstream>

#include "ops/diag_report.hpp"
#include "ops/handlers.hpp"

namespace qvn {

OpResult op_debug_flow(App& app, Json) { return data_flow_report(app); }

OpResult op_debug_report(App& app, Json args) {
    // The report is built first, so even a bad argument runs it whole.
    std::string text = diagnostics_text(app, false);
    auto save = arg_bool(args, "save");
    if (!save) return refuse(save.error());
    if (!*save) return Json(text);
    auto path = app.data_dir / "report.txt";
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return refuse(errno != 0 ? std::strerror(errno) : "The report could not be written.");
    return Json(path.string());
}

}  // namespace qvn
