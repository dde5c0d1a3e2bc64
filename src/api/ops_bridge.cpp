/*
 * Turns a POST body and an operation name into an HTTP answer: the body is parsed, the handed-in
 * runner is called, and each outcome kind is mapped to its status.
 */
#include "api/ops_bridge.hpp"

namespace qvn {

ApiResponse post_op(const OpRunner& run_op, const std::string& name, std::string_view body) {
    Json args = Json::object();
    if (!body.empty()) {
        auto parsed = parse_json_object(body);
        if (auto* refused = std::get_if<ApiResponse>(&parsed)) return std::move(*refused);
        args = std::move(std::get<Json>(parsed));
    }
    // The body is checked before the runner, so a bad body gets its own refusal even when no
    // runner is set.
    if (!run_op) return error_response(404, "No such operation.");
    ApiOpResult outcome = run_op(name, args, std::string(api_op_source));
    if (auto* refusal = std::get_if<ApiOpRefusal>(&outcome)) return error_response(400, refusal->text);
    if (std::holds_alternative<ApiNoSuchOp>(outcome)) return error_response(404, "No such operation.");
    return json_response(std::get<Json>(outcome));
}

}  // namespace qvn
