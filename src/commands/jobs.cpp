/*
 * Builds the failure text of an aborted job, and records then answers the outcome of an OpResult
 * command.
 */
#include "commands/jobs.h"

namespace nimbrel {

std::string job_failure_text(std::string_view job, std::exception_ptr error) {
    std::string reason = "error interno";
    try {
        // Rethrowing recovers a std::exception's what(); a null pointer or a non-standard
        // exception keeps "error interno".
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
    }
    return "La tarea " + std::string(job) + " se interrumpió: " + reason;
}

Answer answer_outcome(AppState& state, ActivityEvent event, const Result<OpResult>& outcome,
                      std::string_view context) {
    record_outcome(state, std::move(event), outcome, context);
    if (!outcome) return outcome.failure();
    return op_result(*outcome);
}

}  // namespace nimbrel
