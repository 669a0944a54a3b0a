/*
 * Builds outcome records (ok true for success, ok false with no conflicts for refusal) and turns
 * them into the JSON text a command answers with.
 */
#include "git/op_result.h"

#include <utility>

namespace nimbrel {

OpResult OpResult::success(std::string message) {
    OpResult r;
    r.message = std::move(message);
    r.ok = true;
    return r;
}

OpResult OpResult::refusal(std::string message) {
    OpResult r;
    r.message = std::move(message);
    r.ok = false;
    return r;
}

Json op_result_json(const OpResult& result) {
    Json j = Json::object();
    j["ok"] = result.ok;
    j["message"] = result.message;
    // The key is always written, as an empty array when nothing collided, so a reader never finds
    // it missing.
    j["conflicts"] = Json::array();
    for (const auto& path : result.conflicts) j["conflicts"].push_back(path);
    return j;
}

std::string op_result(OpResult result) { return json_dump(op_result_json(result)); }

}  // namespace nimbrel
