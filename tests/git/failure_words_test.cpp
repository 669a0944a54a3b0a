// What the user reads when the system or the transport fails is Spanish:
// never libcurl's, the C library's or the standard library's English.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "git/clone.h"
#include "git/runner.h"
#include "gitea/client.h"
#include "support/temp_env.h"
#include "util/http.h"

namespace nimbrel {
namespace {

using test::TempEnv;
namespace fs = std::filesystem;

// `produce` run by another user than the superuser, who may enter any folder:
// in a child process that gives up its rights first.
std::string as_plain_user(const std::function<std::string()>& produce) {
    // Runs `produce` in a forked child and carries its text back through a pipe: the child drops
    // its rights (only if it runs as root), produces the text and writes it to the pipe, and the
    // parent reads until end of file. If the rights cannot be dropped, the child exits having
    // written nothing and the caller gets an empty string. A failing pipe returns "pipe", which
    // matches no expected words.
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group goes first: once the user id is no longer root, the process may no longer
        // change its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        const std::string text = produce();
        const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit, not exit, so the child does not run the parent's exit handlers or flush the stdio
        // buffers it inherited.
        _exit(written ? 0 : 1);
    }
    // The parent must close its copy of the write end, or the read loop below would never see end
    // of file while a writer is still open.
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child so it leaves no zombie; its exit status is ignored and only the text is
    // compared.
    waitpid(pid, &status, 0);
    return text;
}

TEST(FailureWords, SystemAndTransportFailuresReadInSpanish) {
    TempEnv env;
    const GitIdentity id{"Ana", "ana@example.com", std::nullopt, ""};
    const std::string folder = env.root().string();
    const fs::path not_executable = env.root() / "git-sin-permiso";
    test::write_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path not_a_program = env.root() / "git-roto";
    test::write_file(not_a_program, "esto no es un programa\n");
    fs::permissions(not_a_program, fs::perms::owner_all);
    const fs::path closed = env.root() / "cerrada";
    fs::create_directories(closed);
    // A folder with no permissions at all. Root may enter it anyway, so the case that uses it runs
    // through as_plain_user.
    fs::permissions(closed, fs::perms::none);
    const fs::path a_file = env.root() / "un-fichero";
    test::write_file(a_file, "");

    // The override is set only around the one run_git call and cleared right after, so later cases
    // run the usual git. `program` is captured by copy because the returned closure outlives this
    // lambda's parameter.
    auto git_started_as = [&](const fs::path& program) {
        return [&, program] {
            set_git_program_override(program.string());
            auto ran = run_git(id, folder, {"status"});
            set_git_program_override(std::nullopt);
            return ran.ok() ? std::string("ok") : ran.error();
        };
    };
    // Hands map_transport_error an English libcurl-style text directly. Each case expects Spanish
    // words chosen by the kind and cause, with none of that English left.
    auto transport = [](HttpErrorKind kind, const char* english, HttpCause cause) {
        return [=] { return map_transport_error(HttpError{kind, english, cause}); };
    };
    // Each closure keeps its own copy of the client, so the two Gitea cases never share one.
    auto gitea_get = [](GiteaClient client) {
        return [client] {
            auto got = get_json(client, "/user");
            return got.ok() ? std::string("ok") : got.error();
        };
    };
    const std::string communication = "Error de comunicación con el servidor: ";
    struct Case {
        const char* what;
        std::function<std::string()> produce;
        std::string words;
    };
    // Each case pairs a producer of the failure message with the exact Spanish text the user must
    // read.
    const Case cases[] = {
        {"an empty reply", transport(HttpErrorKind::Other, "Empty reply from server", HttpCause::Cut),
         communication + "se cortó la conexión con el servidor"},
        {"a transfer failure without a finer cause",
         transport(HttpErrorKind::Other, "Failure when receiving data from the peer", HttpCause::Unknown),
         communication + "falló la comunicación con el servidor"},
        {"too large", transport(HttpErrorKind::TooLarge, "Exceeded the maximum allowed file size", HttpCause::Unknown),
         communication + "la respuesta del servidor es demasiado grande"},
        {"a refused redirect", transport(HttpErrorKind::Redirect, "redirect to a refused address", HttpCause::Unknown),
         communication + "el servidor redirigió a una dirección no permitida"},
        {"endless redirects",
         transport(HttpErrorKind::Other, "Maximum (8) redirects followed", HttpCause::TooManyRedirects),
         communication + "el servidor redirigió demasiadas veces"},
        {"a token that cannot be a header",
         gitea_get(new_gitea_client("https://git.example.com", std::string("abc\r\nX: 1"),
                                    std::make_shared<HttpClient>("Nimbrel/prueba"))),
         communication + "la petición lleva una cabecera no válida"},
        {"no HTTP client", gitea_get(new_gitea_client("https://git.example.com", std::nullopt, nullptr)),
         communication + "no se pudo iniciar el cliente HTTP"},
        {"git that may not be executed", git_started_as(not_executable),
         "No se pudo ejecutar la sincronización: no hay permiso de acceso"},
        {"git that is not a program", git_started_as(not_a_program),
         "No se pudo ejecutar la sincronización: el archivo no es un programa que se pueda ejecutar"},
        {"a project folder the user may not enter",
         [&] {
             // Only this case changes user, because root would enter the closed folder.
             return as_plain_user([&] {
                 auto ran = run_git(id, closed.string(), {"status"});
                 return ran.ok() ? std::string("ok") : ran.error();
             });
         },
         "No se puede entrar en la carpeta del proyecto " + closed.string() + "."},
        {"a parent folder that cannot be made",
         [&] {
             // a_file is a regular file, so a_file/proyectos cannot be created: part of the path
             // is not a folder.
             auto cloned = clone_project(id, a_file / "proyectos", (a_file / "proyectos" / "web").string(),
                                         "https://git.example.com/equipo/web.git");
             return cloned.ok() ? std::string("ok") : cloned.error();
         },
         "No se pudo crear la carpeta: una parte de la ruta no es una carpeta"},
        {"the server's own full disk",
         [] { return map_git_error("remote: error: file write error: Disk quota exceeded\n"); },
         "El servidor no tiene espacio para guardar los cambios. Tus cambios siguen a salvo en tu equipo; "
         "inténtalo más tarde."},
    };
    // On a mismatch, the case's description says which failure went wrong.
    for (const auto& c : cases) EXPECT_EQ(c.produce(), c.words) << c.what;
}

}  // namespace
}  // namespace nimbrel
