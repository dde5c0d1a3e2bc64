/*
 * Holds the fixed table of built-in extensions and turns it into the describe answer.
 * extension_table builds the list once, on its first call. extension_table_row maps each entry to
 * the public Extension record. describe_text writes the answer by hand so that members come in a
 * fixed order, ending in a line feed, and write_describe sends that text to a descriptor until all
 * of it has gone out.
 */
#include "extensions/table.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "extensions/json_read.hpp"

namespace qvn::ext {

const std::vector<ExtensionEntry>& extension_table() {
    // A static local, built on first use and then returned by reference, so the pointers
    // find_extension gives out stay valid. The last entry has no run function and has a view, so
    // extension_table_row treats it as a view.
    static const std::vector<ExtensionEntry> table = {
        {"apex-matches", "Apex match detection",
         "Marks where each match starts and ends and shows matches as chapters on the seek bar.", "chapters",
         "2.4.0", {}, run_apex_matches, nullptr, {}, {}, true},
        {"apex-kills", "Apex kill detection", "Marks where you eliminate an enemy.", "", "2.5.0", {},
         run_apex_kills, nullptr, {}, {}, false},
        {"apex-downs", "Apex down detection",
         "Marks where you are knocked down and where you knock down an enemy.", "", "2.6.0", {}, run_apex_downs,
         nullptr, {}, {}, false},
        {"excitement", "Excitement detection", "Marks where a member's voice suddenly gets loud.", "", "2.1.0", {},
         run_excitement, nullptr, {}, {}, false},
        {"apex-minimap", "Apex minimap", "Adds a tile with the minimap of the member whose app sound plays.", "",
         "1.1.0", {{"source", "Whose minimap", "Whose app sound plays"}}, nullptr, "minimap", {0.0444, 0.2259},
         {0.035, 0.245}, false},
    };
    return table;
}

const ExtensionEntry* find_extension(std::string_view id) {
    for (const ExtensionEntry& e : extension_table()) {
        // A linear search returning the first entry whose id matches; an unknown id gives nullptr.
        if (id == e.id) return &e;
    }
    return nullptr;
}

Extension extension_table_row(const ExtensionEntry& entry) {
    Extension x;
    x.id = entry.id;
    x.name = entry.name;
    x.summary = entry.summary;
    x.sample = entry.sample;
    x.version = entry.version;
    // runs is true exactly when the entry has no view. crop and check are copied only for view
    // entries, so a runner's row keeps them as default-constructed.
    if (entry.view) {
        x.view = entry.view;
        x.runs = false;
        x.crop = entry.crop;
        x.check = entry.check;
    } else {
        x.runs = true;
    }
    x.whole = entry.whole;
    x.options = entry.options;
    return x;
}

Describe describe_table() {
    Describe d;
    for (const ExtensionEntry& e : extension_table()) d.extensions.push_back(extension_table_row(e));
    return d;
}

namespace {

void append_crop(std::string& out, const std::optional<Crop>& crop) {
    // A crop with at 0.0444 and size 0.2259 writes {"at":0.0444,"size":0.2259}; no crop writes
    // null.
    if (!crop) {
        out += "null";
        return;
    }
    out += "{\"at\":";
    append_json_double(out, crop->at);
    out += ",\"size\":";
    append_json_double(out, crop->size);
    out += '}';
}

void append_member(std::string& out, const char* name) {
    // It writes the leading comma too, so it serves every member but the first of an object.
    out += ",\"";
    out += name;
    out += "\":";
}

}  // namespace

std::string describe_text(const Describe& d) {
    // Member order is fixed here: id, name, summary, sample, version, runs, whole, view, crop,
    // check, options. With no extensions the text is {"api":N,"extensions":[]} and a line feed.
    std::string out = "{\"api\":" + std::to_string(d.api) + ",\"extensions\":[";
    for (size_t i = 0; i < d.extensions.size(); ++i) {
        const Extension& x = d.extensions[i];
        if (i) out += ',';
        out += "{\"id\":";
        append_json_string(out, x.id);
        append_member(out, "name");
        append_json_string(out, x.name);
        append_member(out, "summary");
        append_json_string(out, x.summary);
        append_member(out, "sample");
        append_json_string(out, x.sample);
        append_member(out, "version");
        append_json_string(out, x.version);
        append_member(out, "runs");
        out += x.runs ? "true" : "false";
        append_member(out, "whole");
        out += x.whole ? "true" : "false";
        append_member(out, "view");
        if (x.view) {
            append_json_string(out, *x.view);
        } else {
            out += "null";
        }
        append_member(out, "crop");
        append_crop(out, x.crop);
        append_member(out, "check");
        append_crop(out, x.check);
        append_member(out, "options");
        out += '[';
        for (size_t j = 0; j < x.options.size(); ++j) {
            const Choice& c = x.options[j];
            if (j) out += ',';
            out += "{\"id\":";
            append_json_string(out, c.id);
            append_member(out, "name");
            append_json_string(out, c.name);
            append_member(out, "empty");
            append_json_string(out, c.empty);
            out += '}';
        }
        out += "]}";
    }
    out += "]}\n";
    return out;
}

Status write_describe(int fd, const Describe& describe) {
    std::string text = describe_text(describe);
    std::string_view rest = text;
    while (!rest.empty()) {
        // write may take only part of the text, so rest moves past what went out and the loop goes
        // on. EINTR is retried; any other error returns strerror's text, and what was already
        // written stays written.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(std::strerror(errno));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace qvn::ext
