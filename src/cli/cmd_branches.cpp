// Working versions and colliding changes from the terminal.
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/cli_wait.h"
#include "cli/cmd_shared.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/resolve.h"
#include "git/branches.h"
#include "git/conflicts.h"
#include "git/refs.h"
#include "git/status.h"
#include "gitea/pulls.h"
#include "util/text.h"

namespace nimbrel {

// Maps each code point of the trimmed, lowered text. ASCII letters and digits are kept, the listed
// lowercase accented vowels and "ñ" fold to their base letter, and any other code point, including
// an accented capital that reaches the switch, becomes "-". Runs of "-" collapse and both ends are
// trimmed afterwards. Example: "mi función!!" gives "mi-funcion-" in out (the second "!" is
// dropped by put), which trims to "mi-funcion".
std::string working_version_slug(std::string_view text) {
    std::string out;
    // Drops a "-" only when out already ends in one, so a run of separators leaves a single "-". A
    // leading "-" is still written while out is empty, which is why the ends are cut after the
    // loop.
    auto put = [&](char c) {
        if (c == '-' && !out.empty() && out.back() == '-') return;
        out.push_back(c);
    };
    for (char32_t c : to_u32(to_lower(trim(text)))) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            put(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case U'à': case U'á': case U'ä': put('a'); break;
            case U'è': case U'é': case U'ë': put('e'); break;
            case U'ì': case U'í': case U'ï': put('i'); break;
            case U'ñ': put('n'); break;
            case U'ò': case U'ó': case U'ö': put('o'); break;
            case U'ù': case U'ú': case U'ü': put('u'); break;
            default: put('-'); break;
        }
    }
    // When out is empty or all "-" (e.g. text "¿?!"), there is nothing to keep and the empty
    // string is returned. cmd_crear passes that on to git_create_branch as it is.
    std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    // The last kept character exists because the first one does, so the length spans both
    // inclusively: for "-ab-", first is 1 and last is 2, giving substr(1, 2) = "ab".
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

namespace {

// Gives the caller both a presence test and the word without a copy; any further positionals are
// ignored by the callers here.
const std::string* first_positional(const CliArgs& args) {
    return args.positionals.empty() ? nullptr : &args.positionals.front();
}

// Lines split at "\n", a "\r" before it dropped; a final line break adds no
// empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The loop ends once start passes the text, so "a\n" yields {"a"}, an empty text yields no
    // lines, and "a\n\nb" keeps an empty middle line.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The "\r" is dropped only when a "\n" ended the line, so "a\r\nb\r" yields {"a", "b\r"}.
        if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Under the text of a line of the comparison ("   ◀ ").
constexpr std::string_view kLineIndent = "     ";

// The two names used in a comparison's "borrado/modificado" lines, its legend and the resolver
// hints, so every place shows the same wording.
struct SideLabels {
    std::string mine;
    std::string theirs;
};

// Only kind "base" is told apart: the working version (by name) against the default branch. Any
// other kind is shown as the local copy against the server.
SideLabels side_labels(const ConflictPreview& preview) {
    if (preview.kind == "base") return {"lo de «" + terminal_field(preview.branch) + "»", "lo de la principal"};
    return {"lo tuyo", "lo del servidor"};
}

}  // namespace

// Reads the status first so each listed branch can be compared against the default branch and the
// current branch. Each branch gets one line: its name, how many changes are not yet merged, and
// whether it is the current one.
Status cmd_versiones_trabajo(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    RepoStatus status = compute_status(ctx.identity, project->path, false);
    std::vector<BranchInfo> branches = git_list_branches(ctx.identity, project->path);

    cli_print("Versiones de trabajo de " + terminal_field(project->name) + ":\n\n");
    for (const auto& branch : branches) {
        const std::string name = terminal_field(branch.name);
        std::string line = "  ";
        // The default branch is shown under the word used by the commands, e.g. "  principal
        // (main)", so users know what "principal" stands for in cmd_cambiar.
        line += branch.name == status.default_branch ? "principal (" + name + ")" : name;
        // A count of zero prints nothing, so only branches holding work absent from the default
        // branch get the note.
        if (branch.unmerged != 0)
            line += "  · " + std::to_string(branch.unmerged) + " cambio(s) sin integrar";
        if (branch.name == status.branch) line += " ← estás aquí";
        cli_print(line + "\n");
    }
    cli_print("\n  nimbrel crear <nombre>     Crear una nueva desde la principal\n"
              "  nimbrel cambiar <nombre>   Cambiar a otra («principal» para volver)\n"
              "  nimbrel eliminar <nombre>  Borrarla de tu equipo y del servidor\n");
    return {};
}

// The first positional becomes a slug before creation, so "Mi Cambio" creates "mi-cambio".
Status cmd_crear(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    const std::string* word = first_positional(args);
    if (!word) return fail("Indica el nombre: nimbrel crear <nombre>");
    return report_outcome(git_create_branch(ctx.identity, project->path, working_version_slug(*word)));
}

Status cmd_cambiar(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    const std::string* word = first_positional(args);
    if (!word) return fail("Indica a cuál: nimbrel cambiar <nombre> (o «principal»)");
    // git reads such a word as an option ("-" is the previous branch, "-C"
    // would reset a branch): no working version can have that name.
    if (starts_with(*word, "-")) return fail("No existe la versión de trabajo «" + terminal_field(*word) + "».");
    // Only the exact word "principal" is replaced by the repository's default branch. Any other
    // word is passed as typed, without making it a slug.
    std::string target = *word == "principal" ? default_branch(ctx.identity, project->path) : *word;
    return report_outcome(git_switch_branch(ctx.identity, project->path, target));
}

// Runs in this order: the branch must exist locally, the server must confirm there is no open
// review request, unmerged work is warned about, then the user confirms unless --si is given.
// Nothing is deleted before every check passes.
Status cmd_eliminar(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    const std::string* word = first_positional(args);
    if (!word) return fail("Indica cuál: nimbrel eliminar <nombre>");
    const std::string& name = *word;
    const std::string shown = terminal_field(name);

    std::optional<BranchInfo> found;
    // The name must match a local branch exactly. The match is copied out because the list is a
    // temporary, and its unmerged count is needed further down.
    for (auto& branch : git_list_branches(ctx.identity, project->path))
        if (branch.name == name) {
            found = branch;
            break;
        }
    if (!found) return fail("No existe la versión de trabajo «" + shown + "».");

    RepoStatus status = compute_status(ctx.identity, project->path, false);
    // Looks up a request whose head is this branch and whose base is the default branch;
    // wait_blocking returns the call's result.
    auto pull = wait_blocking([&] {
        return list_pulls(ctx.gitea, project->owner, project->repo, name, status.default_branch);
    });
    // Without knowing whether a review request is open, deleting could take
    // the ground from under it: nothing is deleted.
    if (!pull)
        return fail("No se pudo comprobar si «" + shown + "» tiene una solicitud de revisión abierta (" +
                    pull.error() + "). No se ha borrado nada.");
    // The result holds an optional request. Having none, or having one that is closed or merged,
    // does not block the deletion.
    if (pull->has_value() && (*pull)->state == "open" && !(*pull)->merged)
        return fail("«" + shown + "» tiene una solicitud de revisión abierta («" + terminal_field((*pull)->title) +
                    "»). Intégrala antes de borrarla.");

    // Only a warning: the deletion still goes ahead after confirmation.
    if (found->unmerged != 0)
        cli_print("Atención: «" + shown + "» tiene " + std::to_string(found->unmerged) +
                  " cambio(s) que no están en la principal y se perderán.\n");
    // Because of the short circuit, with --si the question is never asked.
    if (!args.has_flag("si") &&
        !ask_confirmation("Se borrará «" + shown + "» de tu equipo y del servidor. ¿Seguro?")) {
        cli_print("No se ha borrado nada.\n");
        return {};
    }
    return report_outcome(git_delete_branch(ctx.identity, project->path, name));
}

// Gets the preview of colliding files and prints one block per file. Binary and one-side-deleted
// files get a one-line note, and text files list the lines found on only one side. The command
// ends with the ways to resolve through cmd_resolver.
Status cmd_conflictos(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    auto preview = git_conflict_preview(ctx.identity, project->path);
    if (!preview) return fail(terminal_field(preview.error()));
    SideLabels labels = side_labels(*preview);

    cli_print("Cambios que chocan en " + terminal_field(project->name) + " (" +
              std::to_string(preview->files.size()) + " archivo(s)):\n\n");
    for (const auto& file : preview->files) {
        cli_print("== " + terminal_field(file.path) + "\n");
        if (file.binary) {
            cli_print("   (no es texto o es muy grande: elige un lado entero)\n");
        } else if (!file.mine) {
            cli_print("   " + labels.mine + ": borrado · " + labels.theirs + ": modificado\n");
        } else if (!file.theirs) {
            cli_print("   " + labels.theirs + ": borrado · " + labels.mine + ": modificado\n");
        } else {
            // Lines are compared as sets, so position and repetition are ignored: a line shows
            // only when its exact text appears nowhere on the other side. With mine {"a","b"} and
            // theirs {"a","c"}, "◀ b" and then "▶ c" are printed. Moved or duplicated lines show
            // nothing, and all of mine come before all of theirs.
            std::vector<std::string> mine = split_lines(*file.mine);
            std::vector<std::string> theirs = split_lines(*file.theirs);
            std::unordered_set<std::string> mine_set(mine.begin(), mine.end());
            std::unordered_set<std::string> theirs_set(theirs.begin(), theirs.end());
            // A file's line may still hold a line separator: what follows it
            // is indented under the line's text.
            for (const auto& line : mine)
                if (!theirs_set.count(line)) cli_print("   ◀ " + terminal_body(line, kLineIndent) + "\n");
            for (const auto& line : theirs)
                if (!mine_set.count(line)) cli_print("   ▶ " + terminal_body(line, kLineIndent) + "\n");
        }
        cli_print("\n");
    }
    // The legend reuses the side labels, so "◀" and "▶" match the names in the hints below.
    cli_print("◀ = " + labels.mine + "   ▶ = " + labels.theirs + "\n\n");
    cli_print("Para resolverlo, quedándote con una versión entera de cada archivo:\n");
    cli_print("  nimbrel resolver --mio            Todo con " + labels.mine + "\n");
    cli_print("  nimbrel resolver --servidor       Todo con " + labels.theirs + "\n");
    cli_print("  nimbrel resolver <archivo>=mio <archivo>=servidor   Archivo a archivo\n");
    return {};
}

// Builds a map from each colliding path to "mine" or "theirs". A global flag fills every file, and
// "<archivo>=<lado>" words then override single files. The merge runs only when every file in the
// preview has a choice.
Status cmd_resolver(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    auto preview = git_conflict_preview(ctx.identity, project->path);
    if (!preview) return fail(terminal_field(preview.error()));

    std::map<std::string, std::string> choices;
    std::string all;
    // When both kinds of flag are given, the "mine" flags win because they are tested first.
    if (args.has_flag("mio") || args.has_flag("mío"))
        all = "mine";
    else if (args.has_flag("servidor") || args.has_flag("principal"))
        all = "theirs";
    if (!all.empty())
        for (const auto& file : preview->files) choices[file.path] = all;

    // Positionals are applied after the flag, so "--mio a.txt=servidor" takes every file from mine
    // except a.txt.
    for (const auto& word : args.positionals) {
        // Splits at the first "=": "a=b=mio" gives path "a" and value "b=mio", which is then
        // rejected.
        std::size_t eq = word.find('=');
        if (eq == std::string::npos)
            return fail("No entiendo «" + terminal_field(word) + "». Usa <archivo>=mio o <archivo>=servidor.");
        std::string path = word.substr(0, eq);
        std::string value = word.substr(eq + 1);
        // Only the side word is lowered, so "MIO" is accepted, while the path has to match
        // exactly.
        std::string lowered = to_lower(value);
        std::string side;
        if (lowered == "mio" || lowered == "mío" || lowered == "mine")
            side = "mine";
        else if (lowered == "servidor" || lowered == "principal" || lowered == "theirs")
            side = "theirs";
        else
            return fail("«" + terminal_field(value) + "» no vale: usa mio o servidor.");
        bool known = false;
        // The path has to equal a preview path exactly. The check runs per word before that word
        // is stored, so the first unknown path stops the command.
        for (const auto& file : preview->files) known = known || file.path == path;
        if (!known) return fail("«" + terminal_field(path) + "» no es uno de los archivos que chocan.");
        choices[path] = side;
    }

    // Lists every file still without a choice, so a single failure names them all.
    std::vector<std::string> missing;
    for (const auto& file : preview->files)
        if (!choices.count(file.path)) missing.push_back(terminal_field(file.path));
    if (!missing.empty())
        return fail("Falta elegir en: " + join_texts(missing, ", ") +
                    ".\nUsa --mio, --servidor o <archivo>=mio|servidor (mira «nimbrel conflictos»).");

    cli_print("Juntando y subiendo…\n");
    return report_outcome(git_resolve_conflicts(ctx.identity, project->path, choices));
}

}  // namespace nimbrel
