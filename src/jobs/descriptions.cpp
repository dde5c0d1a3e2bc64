#include "jobs/descriptions.hpp"

#include <atomic>
#include <limits>

#include "diag/log.hpp"
#include "extensions/json_read.hpp"
#include "jobs/extension_process.hpp"
#include "platform/process.hpp"

namespace qvn {

namespace {

using ext::invalid_type;
using ext::missing_field;

// The members of a record in declared order, from its object or array form; nullptr where absent.
Result<std::vector<const Json*>> record_fields(const Json& v, std::initializer_list<const char*> names,
                                               std::string_view record) {
    std::vector<const Json*> fields(names.size(), nullptr);
    if (v.is_array()) {
        if (v.size() > names.size()) {
            return error("invalid length " + std::to_string(v.size()) + ", expected " + std::string(record));
        }
        for (size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
        return fields;
    }
    if (!v.is_object()) return invalid_type(v, record);
    size_t i = 0;
    for (const char* name : names) {
        if (has_field(v, name)) fields[i] = &v[name];
        ++i;
    }
    return fields;
}

Status read_text(const Json* v, std::string& out, const char* name, bool required) {
    if (!v) return required ? Status(missing_field(name)) : Status();
    if (!v->is_string()) return invalid_type(*v, "a string");
    out = v->get<std::string>();
    return {};
}

Status read_flag(const Json* v, bool& out) {
    if (!v) return {};
    if (!v->is_boolean()) return invalid_type(*v, "a boolean");
    out = v->get<bool>();
    return {};
}

Status read_number(const Json* v, double& out, const char* name) {
    if (!v) return missing_field(name);
    if (!v->is_number()) return invalid_type(*v, "f64");
    out = v->get<double>();
    return {};
}

Result<std::optional<ext::Crop>> read_crop(const Json* v) {
    if (!v || v->is_null()) return std::optional<ext::Crop>();
    auto f = record_fields(*v, {"at", "size"}, "struct Crop");
    if (!f) return Error{f.error()};
    ext::Crop c;
    if (auto s = read_number((*f)[0], c.at, "at"); !s) return Error{s.error()};
    if (auto s = read_number((*f)[1], c.size, "size"); !s) return Error{s.error()};
    return std::optional<ext::Crop>(c);
}

Result<ext::Choice> read_choice(const Json& v) {
    auto f = record_fields(v, {"id", "name", "empty"}, "struct Choice");
    if (!f) return Error{f.error()};
    ext::Choice c;
    if (auto s = read_text((*f)[0], c.id, "id", true); !s) return Error{s.error()};
    if (auto s = read_text((*f)[1], c.name, "name", true); !s) return Error{s.error()};
    if (auto s = read_text((*f)[2], c.empty, "empty", false); !s) return Error{s.error()};
    return c;
}

Result<ext::Extension> read_extension(const Json& v) {
    auto f = record_fields(v, {"id", "name", "summary", "sample", "version", "runs", "whole", "view", "crop", "check",
                               "options"},
                           "struct Extension");
    if (!f) return Error{f.error()};
    const auto& m = *f;
    ext::Extension x;
    if (auto s = read_text(m[0], x.id, "id", true); !s) return Error{s.error()};
    if (auto s = read_text(m[1], x.name, "name", true); !s) return Error{s.error()};
    if (auto s = read_text(m[2], x.summary, "summary", false); !s) return Error{s.error()};
    if (auto s = read_text(m[3], x.sample, "sample", false); !s) return Error{s.error()};
    if (auto s = read_text(m[4], x.version, "version", true); !s) return Error{s.error()};
    if (auto s = read_flag(m[5], x.runs); !s) return Error{s.error()};
    if (auto s = read_flag(m[6], x.whole); !s) return Error{s.error()};
    if (m[7] && !m[7]->is_null()) {
        if (!m[7]->is_string()) return invalid_type(*m[7], "a string");
        x.view = m[7]->get<std::string>();
    }
    auto crop = read_crop(m[8]);
    if (!crop) return Error{crop.error()};
    x.crop = *crop;
    auto check = read_crop(m[9]);
    if (!check) return Error{check.error()};
    x.check = *check;
    if (m[10]) {
        if (!m[10]->is_array()) return invalid_type(*m[10], "a sequence");
        for (const Json& o : *m[10]) {
            auto c = read_choice(o);
            if (!c) return Error{c.error()};
            x.options.push_back(std::move(*c));
        }
    }
    return x;
}

}  // namespace

Result<ext::Describe> read_describe_answer(std::string_view text) {
    auto value = ext::read_json_value(text, ext::RepeatedKeys::refused);
    if (!value) return Error{value.error()};
    auto f = record_fields(*value, {"api", "extensions"}, "struct Describe");
    if (!f) return Error{f.error()};
    const Json* api = (*f)[0];
    const Json* list = (*f)[1];
    if (!api) return missing_field("api");
    auto api_value = as_uint(*api);
    if (!api->is_number_integer() || !api_value || *api_value > std::numeric_limits<uint32_t>::max()) {
        return invalid_type(*api, "u32");
    }
    if (!list) return missing_field("extensions");
    if (!list->is_array()) return invalid_type(*list, "a sequence");
    ext::Describe d;
    d.api = static_cast<uint32_t>(*api_value);
    for (const Json& e : *list) {
        auto x = read_extension(e);
        if (!x) return Error{x.error()};
        d.extensions.push_back(std::move(*x));
    }
    return d;
}

std::vector<ext::Extension> describe_extensions_with(const std::string& program, std::chrono::nanoseconds limit) {
    Command command(program, {"--extension", "describe"});
    auto text = run_captured_text(std::move(command), limit);
    if (!text) {
        log_error("plugins", "extensions did not describe themselves: {}", text.error());
        return {};
    }
    auto answer = read_describe_answer(*text);
    if (!answer) {
        log_error("plugins", "extensions described themselves unreadably: {}", answer.error());
        return {};
    }
    if (answer->api != 1) {
        log_error("plugins", "extensions speak api {}, not {}", answer->api, 1);
        return {};
    }
    return std::move(answer->extensions);
}

std::vector<ext::Extension> describe_extensions() {
    auto self = own_executable_path();
    if (!self) {
        log_error("plugins", "extensions did not describe themselves: {}", self.error());
        return {};
    }
    return describe_extensions_with(*self, describe_limit);
}

namespace {
std::atomic<const std::vector<ext::Extension>*> g_given_list{nullptr};
}  // namespace

const std::vector<ext::Extension>& described_extensions() {
    if (const auto* given = g_given_list.load(std::memory_order_acquire)) return *given;
    // Static initialisation runs once; callers that come meanwhile wait for it.
    static const std::vector<ext::Extension> list = describe_extensions();
    return list;
}

void jobs_testing::use_described_extensions(std::vector<ext::Extension> list) {
    // Kept for the process: earlier readers may still hold references into an older list.
    g_given_list.store(new std::vector<ext::Extension>(std::move(list)), std::memory_order_release);
}

namespace {

Json crop_json(const std::optional<ext::Crop>& c) {
    if (!c) return nullptr;
    return Json{{"at", c->at}, {"size", c->size}};
}

}  // namespace

Json extension_json(const ext::Extension& x) {
    Json options = Json::array();
    for (const ext::Choice& c : x.options) options.push_back(Json{{"id", c.id}, {"name", c.name}, {"empty", c.empty}});
    Json j = Json::object();
    j["id"] = x.id;
    j["name"] = x.name;
    j["summary"] = x.summary;
    j["sample"] = x.sample;
    j["version"] = x.version;
    j["view"] = x.view ? Json(*x.view) : Json(nullptr);
    j["crop"] = crop_json(x.crop);
    j["check"] = crop_json(x.check);
    j["options"] = std::move(options);
    return j;
}

}  // namespace qvn
