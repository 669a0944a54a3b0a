/*
 * Runs one command line from start to end. parse_args splits the words into a command,
 * positionals, options and flags. Help, version and abrir are answered without opening the store.
 * Every other word opens the store, loads the stored server, token and HTTP client into a
 * CliContext, and dispatches through kSubcommands. record_cli_event then queues an activity event
 * for the words listed in kEventKinds and tries to upload it, with each request limited to 5
 * seconds. Finally the failure text, if any, goes to stderr and run_cli returns 0 or 1. The file
 * also holds the shared output helpers declared in commands.h.
 */
#include "cli/frame.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/commands.h"
#include "cli/help_texts.h"
#include "cli/resolve.h"
#include "git/op_result.h"
#include "git/refs.h"
#include "lib/activity.h"
#include "lib/session.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/os_error.h"
#include "util/program_file.h"
#include "util/text.h"

namespace nimbrel {

namespace {

// These dashed names consume the following word as their value. A later --version therefore takes
// a value such as vX.Y.Z, while --version as the first word is caught earlier by parse_args and
// becomes the command.
constexpr std::array<std::string_view, 9> kValueOptions{
    "proyecto", "p", "mensaje", "m", "titulo", "descripcion", "revisor", "version", "notas"};

// Aliases point at the same function. run_subcommand searches linearly for an exact match on the
// lowered command, so a word missing here reports the command as unknown even if it has help text.
constexpr std::pair<std::string_view, SubcommandFn> kSubcommands[] = {
    {"proyectos", cmd_proyectos},
    {"lista", cmd_proyectos},
    {"estado", cmd_estado},
    {"comprobar", cmd_estado},
    {"descargar", cmd_descargar},
    {"descarga", cmd_descargar},
    {"bajar", cmd_descargar},
    {"subir", cmd_subir},
    {"cargar", cmd_subir},
    {"carga", cmd_subir},
    {"traer-novedades", cmd_traer_novedades},
    {"novedades", cmd_traer_novedades},
    {"versiones-trabajo", cmd_versiones_trabajo},
    {"trabajo", cmd_versiones_trabajo},
    {"crear", cmd_crear},
    {"cambiar", cmd_cambiar},
    {"eliminar", cmd_eliminar},
    {"conflictos", cmd_conflictos},
    {"resolver", cmd_resolver},
    {"solicitar-revision", cmd_solicitar_revision},
    {"revision", cmd_solicitar_revision},
    {"revisiones", cmd_revisiones},
    {"aprobar", cmd_aprobar},
    {"pedir-cambios", cmd_pedir_cambios},
    {"integrar", cmd_integrar},
    {"versiones", cmd_versiones},
    {"publicar", cmd_publicar},
    {"acciones", cmd_acciones},
    {"ejecuciones", cmd_ejecuciones},
    {"lanzar", cmd_lanzar},
};

// Only these command words record activity, and aliases share one kind. A word absent here, such
// as crear or versiones, records nothing.
constexpr std::pair<std::string_view, std::string_view> kEventKinds[] = {
    {"subir", "subir"},
    {"cargar", "subir"},
    {"carga", "subir"},
    {"descargar", "descargar"},
    {"descarga", "descargar"},
    {"bajar", "descargar"},
    {"lanzar", "accion_lanzada"},
    {"aprobar", "revision_aprobada"},
    {"pedir-cambios", "cambios_pedidos"},
    {"resolver", "conflicto_resuelto"},
    {"publicar", "version_publicada"},
    {"solicitar-revision", "revision_solicitada"},
    {"revision", "revision_solicitada"},
    {"integrar", "revision_integrada"},
};

bool is_help_word(std::string_view w) {
    // The empty word covers a command line with no positional at all, for example only -p web, and
    // shows the manual.
    return w.empty() || w == "?" || w == "/?" || w == "help" || w == "ayuda" || w == "-h" || w == "--help";
}

bool is_version_word(std::string_view w) { return w == "version" || w == "-v" || w == "--version"; }

// Anything written on stderr must come after what is already on stdout, so a
// captured "2>&1" keeps the order a person sees. Failure texts quote the
// server and git, so they are made terminal-safe like the rest of the output.
void print_error_line(const std::string& message) {
    // Flushing stdout before writing to stderr keeps the printed order when both streams go to the
    // same place.
    std::fflush(stdout);
    const std::string line = "Error: " + terminal_safe(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void print_help(const CliArgs& args) {
    if (args.positionals.empty()) {
        cli_print(cli_manual());
        return;
    }
    const std::string& word = args.positionals.front();
    // The first positional after the help word selects the text, after lower-casing. For example,
    // "ayuda Publicar" looks up "publicar". An unknown word prints a notice followed by the whole
    // manual.
    if (auto text = command_help(to_lower(word))) {
        cli_print(*text);
        cli_print("\n");
        return;
    }
    cli_print("No hay ayuda para «" + terminal_field(word) + "».\n\n");
    cli_print(cli_manual());
}

// The program `abrir` starts: APPIMAGE when set (even empty), else the
// running executable or the desktop program installed beside it; from the
// command-line program never this program itself.
Result<std::string> window_program(WindowProgram window) {
    // APPIMAGE takes precedence in both modes, even when it is set to an empty string.
    if (const char* image = std::getenv("APPIMAGE")) return std::string(image);
    std::error_code ec;
    // The running executable is found through the /proc/self/exe link, which is specific to Linux.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (window == WindowProgram::Self) {
        if (ec) return fail(os_error_words(ec));
        return self.string();
    }
    if (ec) return fail("No se pudo abrir Nimbrel: " + os_error_words(ec));
    // The desktop program is expected in the same directory under the name nimbrel.
    auto desktop = self.parent_path() / "nimbrel";
    // Not there, or this very program under the desktop program's name.
    if (!std::filesystem::exists(desktop, ec) || std::filesystem::equivalent(desktop, self, ec)) {
        return fail("No se pudo abrir Nimbrel: no se encuentra el programa de escritorio junto a " +
                    self.string());
    }
    return desktop.string();
}

Status open_window(WindowProgram window) {
    auto program = window_program(window);
    if (!program.ok()) return program.failure();
    // Flushed first so the child's own output cannot come before ours.
    std::fflush(stdout);
    // Started in the home folder, never in the project the command was typed in.
    auto started = start_program(*program, {*program});
    if (!started.ok()) return fail("No se pudo abrir Nimbrel: " + os_error_words(started.error()));
    cli_print("Abriendo Nimbrel…\n");
    return {};
}

std::optional<std::string_view> event_kind(std::string_view command) {
    for (const auto& [word, kind] : kEventKinds) {
        // Linear search over kEventKinds, returning the event kind for an exact word match.
        if (word == command) return kind;
    }
    return std::nullopt;
}

// With no line feed, find returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The upload after a command must not keep the user waiting: every request
// of it gets at most 5 seconds, whatever the uploader asks for.
class ShortLimitTransport : public HttpTransport {
public:
    // The second argument is ignored. The timeout becomes the smaller of the request's own value
    // and 5000 ms, so a shorter timeout asked for by the caller is kept.
    HttpResult perform(const HttpRequest& request, const std::string&) override {
        HttpRequest limited = request;
        limited.timeout = std::min(limited.timeout, kLimit);
        return plain_.send(limited);
    }

private:
    static constexpr std::chrono::milliseconds kLimit{5000};
    HttpClient plain_{""};
};

}  // namespace

void cli_print(std::string_view text) {
    // Control characters are replaced by terminal_safe, but line feeds pass through, so callers
    // still have to make outside text one line.
    const std::string safe = terminal_safe(text);
    std::fwrite(safe.data(), 1, safe.size(), stdout);
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t chars = count_code_points(text);
    // Padding counts code points, not bytes. "Falló" is 6 bytes but 5 code points, so at width 11
    // it gets 6 spaces.
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

Status print_conflicts(const OpResult& result) {
    const std::string message = terminal_field(result.message);
    if (result.ok) {
        cli_print(message + "\n");
        return {};
    }
    // A refusal without colliding files is returned as the bare message. With files, each path
    // goes on its own indented line, followed by a hint naming conflictos and resolver.
    if (result.conflicts.empty()) return fail(message);
    std::string text = message + "\nArchivos afectados:";
    for (const auto& path : result.conflicts) text += "\n  - " + terminal_field(path);
    text += "\nMira qué choca con «nimbrel conflictos» y resuélvelo con «nimbrel resolver».";
    return fail(text);
}

bool ask_confirmation(std::string_view question) {
    cli_print(std::string(question) + " (s/n): ");
    std::fflush(stdout);
    std::string line;
    std::array<char, 512> buffer{};
    // Reads in 511-character chunks until a line feed, so a long answer is read whole. End of
    // input with nothing read leaves an empty answer, which counts as no.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin)) {
        line += buffer.data();
        if (!line.empty() && line.back() == '\n') break;
    }
    if (std::ferror(stdin)) return false;
    const std::string answer = to_lower(trim(line));
    // Accepted as yes after trimming and lower-casing: s, si, sí, y, yes. Every other answer is a
    // no.
    return answer == "s" || answer == "si" || answer == "sí" || answer == "y" || answer == "yes";
}

bool is_value_option(const std::string& lowered_name) {
    for (auto name : kValueOptions) {
        if (name == lowered_name) return true;
    }
    return false;
}

CliArgs parse_args(const std::vector<std::string>& words) {
    CliArgs args;
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string name;
        // Help and version words are kept as the command only in first position. Later, -h and -v
        // become the flags h and v, and --version takes a value.
        if (i == 0 && (word == "-h" || word == "--help" || word == "-v" || word == "--version")) {
            positionals.push_back(word);
            continue;
        }
        if (word.size() >= 2 && word[0] == '-' && word[1] == '-') {
            name = word.substr(2);
        } else if (word.size() == 2 && word[0] == '-') {
            name = word.substr(1);
        } else {
            positionals.push_back(word);
            continue;
        }
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            // "--name=value" is accepted for any name, and repeats append to the same list. The
            // name is lowered but the value is not.
            args.options[to_lower(name.substr(0, eq))].push_back(name.substr(eq + 1));
            continue;
        }
        std::string key = to_lower(name);
        if (is_value_option(key)) {
            std::string value;
            // A value option takes the next word even if it starts with a dash. At the end of the
            // line it gets an empty value.
            if (i + 1 < words.size()) value = words[++i];
            args.options[key].push_back(std::move(value));
        } else {
            args.flags.insert(std::move(key));
        }
    }
    // The command is the first positional wherever it stands. "-p web descargar" gives the option
    // p=[web] and the command descargar.
    if (!positionals.empty()) {
        args.command = to_lower(positionals.front());
        positionals.erase(positionals.begin());
    }
    args.positionals = std::move(positionals);
    return args;
}

Status run_subcommand(const std::string& command, CliContext& ctx, const CliArgs& args) {
    for (const auto& [word, fn] : kSubcommands) {
        if (word == command) return fn(ctx, args);
    }
    return fail("No conozco la orden «" + terminal_field(command) + "». Escribe «nimbrel ayuda» para ver todas.");
}

void record_cli_event(const std::string& command, const CliContext& ctx, const CliArgs& args,
                      const Status& outcome) {
    const auto kind = event_kind(command);
    if (!kind) return;
    // Failures are recorded even when nothing_done is set. Only a successful run that changed
    // nothing is skipped.
    if (outcome.ok() && ctx.nothing_done) return;

    ActivityEvent event = new_event(std::string(*kind));
    event = event_with_detail(std::move(event), Json::object({{"consola", true}}));

    std::optional<Project> project = ctx.event_project;
    if (!project) {
        // Without an explicit event project, the project is resolved again from the arguments. If
        // resolution fails, the event simply has no project.
        auto resolved = resolve_project(ctx.config.projects, args);
        if (resolved.ok()) project = std::move(resolved).value();
    }
    if (project) {
        event = event_with_project(std::move(event), project->id);
        if (!project->path.empty()) {
            const BranchPlace place = branch_place(ctx.identity, project->path);
            // On the default branch the event names the branch "Principal"; on any other branch it
            // names the working branch itself.
            event = event_with_branch(std::move(event), place.on_default ? "Principal" : place.branch);
        }
    }
    if (auto message = option_values(args, {"m", "mensaje"})) {
        event = event_with_message(std::move(event), *message);
    }
    // Only the first line of a failure text is stored with the event.
    if (!outcome.ok()) event = event_with_error(std::move(event), first_line(outcome.error()));

    // Output is flushed before the queueing and the upload, which may wait, so the user sees the
    // result first.
    std::fflush(stdout);
    const auto store = store_path();
    queue_event(store, ctx.username, std::move(event));

    // The upload uses a plain client (no user agent of the program's own).
    const HttpClient uploader("", std::make_shared<ShortLimitTransport>());
    upload_events(store, uploader);
}

int run_cli(const std::vector<std::string>& words, WindowProgram window) {
    const CliArgs args = parse_args(words);
    const std::string& command = args.command;

    if (is_help_word(command)) {
        print_help(args);
        std::fflush(stdout);
        return 0;
    }
    if (is_version_word(command)) {
        cli_print(std::string("Nimbrel ") + app_version() + "\n");
        std::fflush(stdout);
        return 0;
    }

    Status outcome;
    // abrir needs neither the store nor a sign-in, so it never records activity.
    if (command == "abrir") {
        outcome = open_window(window);
    } else {
        // The history migration runs before store_path and open_store read the store.
        migrate_history_dir();
        const auto path = store_path();
        Config config = open_store(path);
        outcome = [&]() -> Status {
            auto server = clone_server(config);
            // Without a stored server, no subcommand runs and no event is recorded.
            if (!server) return fail("No has iniciado sesión. Abre Nimbrel (nimbrel abrir) y conéctate.");
            auto token = read_token(server->url, server->username);
            if (!token.ok()) return fail(terminal_field(token.error()));
            auto http = new_http_client();
            if (!http.ok()) return fail(terminal_field(http.error()));

            CliContext ctx;
            ctx.config = std::move(config);
            ctx.identity = git_identity(Session{*server, token.value()});
            ctx.gitea = new_gitea_client(server->url, token.value(), http.value());
            ctx.username = server->username;
            // Every Gitea request of a subcommand gets a 30-second timeout.
            ctx.gitea.timeout = std::chrono::seconds(30);
            Status result = run_subcommand(command, ctx, args);
            // Activity is recorded only here, after a subcommand has actually run with a full
            // context.
            record_cli_event(command, ctx, args, result);
            return result;
        }();
    }

    std::fflush(stdout);
    if (outcome.ok()) return 0;
    print_error_line(outcome.error());
    return 1;
}

}  // namespace nimbrel
