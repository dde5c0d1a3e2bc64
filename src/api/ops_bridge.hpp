#pragma once
// POST /v1/ops/{name}: runs an operation by name through the same dispatcher the window uses.
//
// The server does not know the dispatcher; it is handed an OpRunner. The operation layer plugs in
// its own dispatcher by wrapping it in a function object that maps its outcome to ApiOpResult.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http.hpp"
#include "base/json.hpp"

namespace qvn {

// What the dispatcher gave back: a value (null for most operations), a refusal meant for the
// user, or that no operation has that name.
struct ApiOpRefusal {
    std::string text;
};
struct ApiNoSuchOp {};
using ApiOpResult = std::variant<Json, ApiOpRefusal, ApiNoSuchOp>;

// (operation name, arguments object, source) -> outcome. The source is always "the local API" here.
using OpRunner = std::function<ApiOpResult(const std::string& name, const Json& args, const std::string& source)>;

inline constexpr std::string_view api_op_source = "the local API";

// An empty body stands for {}; any other body must be one JSON object (checked before the name).
ApiResponse post_op(const OpRunner& run_op, const std::string& name, std::string_view body);

}  // namespace qvn
