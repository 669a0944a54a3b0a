/*
 * Implements two of the shared helpers: join_texts puts the separator only between items, and
 * report_outcome turns a failed run into a fail with its text and hands a finished one to
 * print_conflicts.
 */
#include "cli/cmd_shared.h"

#include "cli/commands.h"
#include "util/text.h"

namespace nimbrel {

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

Status report_outcome(const Result<OpResult>& outcome) {
    if (!outcome) return fail(terminal_field(outcome.error()));
    return print_conflicts(outcome.value());
}

}  // namespace nimbrel
