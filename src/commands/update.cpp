/*
 * Exposes update checking and installation as commands, turning the service's Result<Json> into an
 * answer: a failure as is, a value as Json.
 */
#include "commands/bodies.h"
#include "services/update.h"

namespace nimbrel::cmd {

namespace {

Answer to_answer(const Result<Json>& value) {
    if (!value) return value.failure();
    return answer_json(*value);
}

}  // namespace

Task<Answer> update_check(std::shared_ptr<AppState> state, Args) {
    co_return to_answer(co_await ::nimbrel::update_check(std::move(state)));
}

Task<Answer> update_install(std::shared_ptr<AppState> state, Args) {
    co_return to_answer(co_await ::nimbrel::update_install(std::move(state)));
}

}  // namespace nimbrel::cmd
