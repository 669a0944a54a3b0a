#pragma once
// The outcome record of every operation that changes a project. An operation
// fails in one of two ways: a failure text (it did not run or broke off), or an
// `OpResult` with `ok` false (it ran to a defined end but did not do what was
// asked: a refusal it words itself, or colliding changes listed in `conflicts`).
#include <string>
#include <vector>

#include "util/json.h"

namespace nimbrel {

struct OpResult {
    std::string message;
    // Paths of the colliding files relative to the project folder; empty unless
    // the operation stopped on colliding changes.
    std::vector<std::string> conflicts;
    bool ok = false;

    static OpResult success(std::string message);
    static OpResult refusal(std::string message);
};

// The record as JSON, keys in the order `ok`, `message`, `conflicts`.
Json op_result_json(const OpResult& result);
// The command's success answer: the JSON text of the record.
std::string op_result(OpResult result);

}  // namespace nimbrel
