/*
 * Builds a temporary world for running the command-line program as a child process. The
 * constructor picks a server address and creates a working folder outside every project. When
 * signed in, it stores the token in the keyring; it then writes the config with the server row and
 * project. The destructor removes the token only if it was stored. run() starts the program with
 * the world's variables, and queued_events() reads the activity queue from the store.
 */
#include "support/cli_world.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "lib/activity.h"
#include "lib/session.h"

namespace nimbrel::test {

namespace {

// Each call gives a new loopback address built from the process id and a counter, e.g. ending
// "/w4242-0" then "/w4242-1", so worlds in one process or in parallel processes never share
// keyring entries.
std::string unique_server_url() {
    static std::atomic<int> counter{0};
    return "http://127.0.0.1:9/w" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

CliWorld::CliWorld() : CliWorld(CliWorldOptions{}) {}

CliWorld::CliWorld(CliWorldOptions options) : options_(std::move(options)) {
    if (options_.server_url.empty()) options_.server_url = unique_server_url();
    outside_ = env().root() / "fuera";
    fs::create_directories(outside_);

    Config config;
    if (options_.signed_in) {
        config.server = Server{options_.server_url, options_.username, "Ana Prueba", "ana@example.com"};
        auto saved = save_token(options_.username, options_.server_url, options_.token);
        if (!saved.ok()) throw std::runtime_error("cli world: " + saved.error());
        // Set only once the token is saved, so the destructor never deletes an entry this world
        // did not write.
        token_saved_ = true;
    }
    if (options_.with_project) config.projects.push_back(web_project());
    auto written = save_config(store(), config);
    if (!written.ok()) throw std::runtime_error("cli world: " + written.error());
}

CliWorld::~CliWorld() {
    if (token_saved_) (void)delete_token(options_.username, options_.server_url);
}

fs::path CliWorld::store() const { return store_path(); }

Project CliWorld::web_project() const {
    return Project{"equipo/web", "web", "equipo", "web", git_.server().string(), git_.folder()};
}

void CliWorld::set_projects(const std::vector<Project>& projects) {
    // Reads the stored config back first so the server row and other settings survive; only the
    // project list is replaced.
    Config config = open_store(store());
    config.projects = projects;
    auto written = save_config(store(), config);
    if (!written.ok()) throw std::runtime_error("cli world: " + written.error());
}

Project CliWorld::missing_project(const std::string& name) const {
    Project p = web_project();
    p.id = "equipo/" + name;
    p.name = name;
    p.repo = name;
    p.path = (env().root() / ("sin-carpeta-" + name)).string();
    return p;
}

void CliWorld::set_console_token(const std::string& token) {
    auto conn = open_connection(store());
    if (!conn.ok()) throw std::runtime_error("cli world: " + conn.error());
    // INSERT OR REPLACE keeps one row per setting key, so a second call overwrites the earlier
    // token.
    auto done = conn->exec("INSERT OR REPLACE INTO ajustes (clave, valor) VALUES (?1, ?2)",
                           {std::string(kConsoleTokenSetting), token});
    if (!done.ok()) throw std::runtime_error("cli world: " + done.error());
}

ProcessResult CliWorld::run(const std::vector<std::string>& args, const std::string& input,
                            const std::map<std::string, std::string>& env, const fs::path& cwd) {
    std::vector<std::string> argv{NIMBREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars = run_env_;
    // Per-call variables override the world's variables of the same name.
    for (const auto& [k, v] : env) vars[k] = v;
    return run_process(argv, input, vars, cwd.empty() ? outside_ : cwd);
}

std::vector<Json> CliWorld::queued_events() const {
    std::vector<Json> out;
    // Reads at most 10000 events; any text that does not parse as JSON is skipped.
    for (const auto& [id, text] : pending_events(store(), 10000)) {
        if (auto j = json_parse(text)) out.push_back(*j);
    }
    return out;
}

}  // namespace nimbrel::test
