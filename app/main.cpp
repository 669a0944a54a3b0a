// nimbrel: with any argument the command-line interface, decided before any
// window toolkit or message bus is touched; without arguments the window.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "app/context.h"
#include "app/setup.h"
#include "cli/cli.h"
#include "git/runner.h"
#include "util/program_file.h"

namespace {

struct ContextJob {
    std::optional<nimbrel::shell::AppConfig> config;
    std::string failure;
};

void* build_context_job(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->config = nimbrel::build_context();
    } catch (const std::exception& e) {
        job->failure = e.what();
    }
    return nullptr;
}

int run_desktop() {
    // The configuration is built on a thread with a large stack, as it always was.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::fprintf(stderr, "La configuración generada falló al crearse: %s\n", job.failure.c_str());
        return 101;
    }

    nimbrel::shell::Hooks hooks;
    hooks.setup = nimbrel::setup_app;
    hooks.second_instance = nimbrel::show_main_window;
    hooks.close_requested = nimbrel::on_close_requested;
    hooks.tray_gone = nimbrel::on_tray_gone;
    hooks.command = nimbrel::handle_command;
    return nimbrel::shell::run_app(std::move(*job.config), std::move(hooks));
}

// Makes a relative path in variable `name` absolute, from the folder we
// were started in.
void keep_absolute(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || value[0] == '/') return;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(value, ec);
    if (!ec) ::setenv(name, absolute.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: everything started from here on inherits it.
    nimbrel::keep_environment_places_absolute();
    if (argc >= 2) return nimbrel::cli_main(argc, argv, /*self_is_window=*/true);
    // The window needs no project, and may have been started in one (`abrir`
    // typed there, a launcher): it runs in the home folder, so nothing it or
    // its libraries read relative to their folder comes from a project. The
    // names of its own file keep pointing where they did.
    keep_absolute("APPIMAGE");
    keep_absolute("APPDIR");
    nimbrel::move_to_neutral_start_folder();
    // Started from a terminal, Ctrl-C ends the git run under way along with us.
    nimbrel::pass_interruptions_to_git();
    const int code = run_desktop();
    std::fflush(stdout);
    std::fflush(stderr);
    // The runtime's threads may still be inside a job (one holds the git lock
    // for good after a quit): end without running destructors under them.
    _exit(code);
}
