#pragma once
// The parsed command line every part of the command-line interface reads.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nimbrel {

// The parsed command line. Command words, option names and flag names are
// lower-cased; values and the other positional words stay as typed.
struct CliArgs {
    std::string command;                                  // empty without a positional word
    std::vector<std::string> positionals;                 // after the command word
    std::map<std::string, std::vector<std::string>> options;
    std::set<std::string> flags;

    bool has_flag(const std::string& name) const { return flags.count(name) != 0; }
};

}  // namespace nimbrel
