/*
 * Picks the project, and the review request, that a command acts on, from the parsed arguments and
 * the configured projects. resolve_project_in tries three rules in order. First comes the
 * --proyecto/-p option, matched by name or id ignoring letter case. Then comes the deepest project
 * folder that holds the working folder, then the only configured project. parse_review_ref splits
 * the first positional word at its last '#' and reads the number with parse_number. It finds the
 * project from the part before the '#', from an owner/repo pair, or through resolve_project when
 * there is no '#'. Folders are compared in a normalized form that ends in one backslash, so a
 * prefix test only matches whole folder names.
 */
#include "cli/resolve.h"

#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace nimbrel {

namespace {

// The folder form without lower-casing, to tell an exact match of the folder
// from one that only differs in letter case.
std::string separators_only(std::string_view path) {
    std::string s = utf8_lossy(path);
    // Slashes of either kind become backslashes, and trailing ones are dropped before exactly one
    // is added, so "C:/a/b//" and "C:\a\b" both give "C:\a\b\".
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    while (!s.empty() && s.back() == '\\') s.pop_back();
    // The root "/" and an empty path both end up as a lone backslash, which every absolute folder
    // starts with.
    s.push_back('\\');
    return s;
}

// Joins the project names with ", " for the failure text, passing each one through terminal_field
// first.
std::string project_names(const std::vector<Project>& projects) {
    std::string out;
    for (const auto& p : projects) {
        if (!out.empty()) out += ", ";
        out += terminal_field(p.name);
    }
    return out;
}

// One or more decimal digits, optionally after "+", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // An empty text or a lone "+" gives none; a sign other than one leading "+", and any space,
    // fails at the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Comparing with (MAX - digit) / 10 avoids computing an overflowing product:
        // "18446744073709551615" parses, while "18446744073709551616" gives none.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A working folder that cannot be read gives an empty string, and resolve_project_in then skips
// the folder rule.
std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    return cwd.string();
}

}  // namespace

std::optional<std::string> option_values(const CliArgs& args, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto it = args.options.find(name);
        // Names are tried in the order given, and an option that is present but holds no values is
        // passed over as if it were absent.
        if (it != args.options.end() && !it->second.empty()) return it->second.back();
    }
    return std::nullopt;
}

std::string normalize_separators(std::string_view path) { return to_lower(separators_only(path)); }

Result<Project> resolve_project(const std::vector<Project>& projects, const CliArgs& args) {
    // Keeps reading the process's working folder apart from the matching rules, which take the
    // folder as a parameter.
    return resolve_project_in(projects, args, current_folder());
}

Result<Project> resolve_project_in(const std::vector<Project>& projects, const CliArgs& args,
                                   const std::string& working_folder) {
    // Having no projects fails before any option is looked at, even when --proyecto was given.
    if (projects.empty()) return fail("No tienes proyectos. Añádelos desde la ventana de Nimbrel.");

    // A given project option decides alone: the first project whose name or id matches wins, and a
    // miss fails rather than falling back to the folder rule.
    if (auto wanted = option_values(args, {"proyecto", "p"})) {
        const std::string lowered = to_lower(*wanted);
        for (const auto& p : projects) {
            if (to_lower(p.name) == lowered || to_lower(p.id) == lowered) return p;
        }
        return fail("No tienes ningún proyecto llamado «" + terminal_field(*wanted) +
                    "». Mira la lista con: nimbrel proyectos");
    }

    if (!working_folder.empty()) {
        const std::string here_folded = normalize_separators(working_folder);
        const std::string here_exact = separators_only(working_folder);
        // Folders on Linux are case-sensitive: /home/u/Web and /home/u/web are
        // two projects, so a match of the folder as written beats one that
        // only agrees once letter case is ignored.
        const Project* exact = nullptr;
        const Project* folded = nullptr;
        for (const auto& p : projects) {
            // Only projects whose folder holds the working folder, ignoring case, are considered;
            // an exact match always passes this folded test too.
            if (!starts_with(here_folded, normalize_separators(p.path))) continue;
            // The >= makes the longest path win, and a later project wins a tie; with /home/u and
            // /home/u/web, working in /home/u/web/src picks /home/u/web.
            if (!folded || p.path.size() >= folded->path.size()) folded = &p;
            if (starts_with(here_exact, separators_only(p.path)) && (!exact || p.path.size() >= exact->path.size())) {
                exact = &p;
            }
        }
        // With projects /home/u/Web and /home/u/web and working folder /home/u/web/src, both match
        // when folded, but only the second matches exactly, so the second is answered.
        if (exact) return *exact;
        if (folded) return *folded;
    }

    // When no folder matches, a single project is taken as the default; with several, the user has
    // to choose.
    if (projects.size() == 1) return projects.front();
    return fail("¿Sobre qué proyecto? Entra en su carpeta o indícalo con --proyecto <nombre>.\nTus proyectos: " +
                project_names(projects));
}

Result<ReviewRef> parse_review_ref(const std::vector<Project>& projects, const CliArgs& args) {
    if (args.positionals.empty()) {
        return fail("Indica la solicitud: <proyecto>#<número> (mira «nimbrel revisiones»).");
    }
    const std::string& reference = args.positionals.front();
    // The last '#' splits the word, so "a#b#7" names the part "a#b" and the number 7; with no '#',
    // the whole word must be the number.
    const auto hash = reference.rfind('#');
    const std::string number_text = hash == std::string::npos ? reference : reference.substr(hash + 1);
    const auto number = parse_number(number_text);
    if (!number) return fail("«" + terminal_field(reference) + "» no es una solicitud válida (ejemplo: web#7).");

    if (hash == std::string::npos) {
        // A bare number takes its project from the option, folder or single-project rule, and that
        // rule's failure is answered unchanged.
        auto project = resolve_project(projects, args);
        if (!project.ok()) return project.failure();
        return ReviewRef{project->owner, project->repo, *number, project.value()};
    }

    const std::string part = reference.substr(0, hash);
    const std::string lowered = to_lower(part);
    for (const auto& p : projects) {
        // Projects are scanned in configuration order, and the first one whose id or name matches
        // the part, ignoring case, wins.
        if (to_lower(p.id) == lowered || to_lower(p.name) == lowered) return ReviewRef{p.owner, p.repo, *number, p};
    }
    // A part that names no configured project but holds a '/' is split at its first slash, with no
    // project attached; "a/b/c#3" gives owner "a" and repo "b/c".
    const auto slash = part.find('/');
    if (slash != std::string::npos) {
        return ReviewRef{part.substr(0, slash), part.substr(slash + 1), *number, std::nullopt};
    }
    return fail("No tienes «" + terminal_field(part) + "»: usa propietario/proyecto#número.");
}

}  // namespace nimbrel
