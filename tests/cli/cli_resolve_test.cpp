// Which project and which review request a command line names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "cli/resolve.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

// Owner and repo are the parts of the id before and after its first slash, and the fifth field is
// left empty. With no slash, find gives npos and substr(npos + 1) wraps to substr(0), so owner and
// repo are both the whole id.
Project project(std::string id, std::string name, std::string path) {
    const auto slash = id.find('/');
    return Project{id, std::move(name), id.substr(0, slash), id.substr(slash + 1), "", std::move(path)};
}

// web and web2 share a prefix, so folder matching cannot be a plain string prefix. api's stored
// path ends in a separator, and docs lies inside api, which covers nested folders. The "Tus
// proyectos" lists in the expected errors give the names in this order.
const std::vector<Project> kProjects = {
    project("equipo/web", "web", "/home/u/web"),
    project("equipo/web2", "web2", "/home/u/web2"),
    project("equipo/api", "api", "/home/u/proyectos/api/"),
    project("equipo/docs", "docs", "/home/u/proyectos/api/docs"),
};

// Passes the working folder explicitly instead of reading the process's, and flattens the result
// into the chosen id or "ERROR: " plus the message, so that every table row compares a single
// string.
std::string resolved_id(const std::vector<Project>& projects, const std::vector<std::string>& words,
                        const std::string& cwd) {
    auto r = resolve_project_in(projects, parse_args(words), cwd);
    return r.ok() ? r->id : "ERROR: " + r.error();
}

// The names are tried in the order given, and the first one present returns its last value. Twice
// -p yields the second value. Once --proyecto appears, its value wins over -p in either position,
// including the --proyecto=web form. An absent option gives nullopt, and a trailing -m with no
// value gives an empty string.
TEST(CliResolve, OptionValuesLongNameFirstThenLastValue) {
    EXPECT_EQ(option_values(parse_args({"-p", "web", "-p", "api"}), {"proyecto", "p"}), "api");
    EXPECT_EQ(option_values(parse_args({"--proyecto", "web", "-p", "api"}), {"proyecto", "p"}), "web");
    EXPECT_EQ(option_values(parse_args({"-p", "api", "--proyecto=web"}), {"proyecto", "p"}), "web");
    EXPECT_EQ(option_values(parse_args({"estado"}), {"proyecto", "p"}), std::nullopt);
    EXPECT_EQ(option_values(parse_args({"subir", "-m"}), {"mensaje", "m"}), "");
}

// Each case lowercases the path and turns forward slashes into backslashes. The doubled trailing
// backslash in "C:\\Datos\\WEB\\\\" comes out single, and a lone "/" stays one separator. A byte
// that is not valid UTF-8 comes out as the three-byte replacement sequence.
TEST(CliResolve, NormalizeSeparators) {
    EXPECT_EQ(normalize_separators("/home/user/Web/"), "\\home\\user\\web\\");
    EXPECT_EQ(normalize_separators("/"), "\\");
    EXPECT_EQ(normalize_separators("C:\\Datos\\WEB\\\\"), "c:\\datos\\web\\");
    EXPECT_EQ(normalize_separators("/a/\xff"), "\\a\\\xEF\xBF\xBD\\");
}

// The option is tried first, then the folder, then the error. Names match without regard to case,
// and an id such as "Equipo/Api" is accepted as well as a name. An unknown name is an error even
// when the folder alone would have picked a project.
TEST(CliResolve, ProjectByOptionFolderOrOnlyOne) {
    struct Case {
        std::vector<std::string> words;
        std::string cwd;
        std::string expected;
    };
    const std::string which =
        "ERROR: ¿Sobre qué proyecto? Entra en su carpeta o indícalo con --proyecto <nombre>.\n"
        "Tus proyectos: web, web2, api, docs";
    // "/home/u/webx" must not match web, because a folder prefix has to end at a separator. With
    // several projects and no folder match, "/" and "" both give the question that lists every
    // name.
    const std::vector<Case> cases = {
        {{"estado", "-p", "WEB"}, "/", "equipo/web"},
        {{"estado", "--proyecto", "Equipo/Api"}, "/", "equipo/api"},
        {{"estado", "-p", "api", "--proyecto", "web2"}, "/", "equipo/web2"},
        // The option wins over the folder.
        {{"estado", "-p", "web"}, "/home/u/web2", "equipo/web"},
        {{"estado", "-p", "Nada"}, "/home/u/web",
         "ERROR: No tienes ningún proyecto llamado «Nada». Mira la lista con: nimbrel proyectos"},
        {{"estado"}, "/home/u/web", "equipo/web"},
        {{"estado"}, "/home/u/web/src/x", "equipo/web"},
        {{"estado"}, "/home/u/web2/src", "equipo/web2"},
        // The inner of two nested project folders, and a stored trailing separator.
        {{"estado"}, "/home/u/proyectos/api/docs/a", "equipo/docs"},
        {{"estado"}, "/home/u/proyectos/api", "equipo/api"},
        {{"estado"}, "/home/u/webx", which},
        {{"estado"}, "/", which},
        {{"estado"}, "", which},
    };
    // The trace puts the words and the folder into any failure message, since all rows share one
    // assertion.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words) + " in " + c.cwd);
        EXPECT_EQ(resolved_id(kProjects, c.words, c.cwd), c.expected);
    }
}

// The stored path and the working folder are compared with case and separators folded, but a match
// with the exact spelling beats a folded one. In "longer", the folded candidate "/home/u/web/" is
// the longer string, yet "/home/u/Web" is still chosen for that exact folder.
TEST(CliResolve, FolderMatchIgnoresCaseAndSeparatorsButPrefersTheExactFolder) {
    // A stored path in other capitals or with backslashes still matches.
    EXPECT_EQ(resolved_id({project("a/b", "b", "/Home/U/Web"), project("a/c", "c", "/x")}, {"estado"},
                          "/home/u/web/src"),
              "a/b");
    EXPECT_EQ(resolved_id({project("a/b", "b", "\\home\\u\\web"), project("a/c", "c", "/x")}, {"estado"},
                          "/home/u/web"),
              "a/b");
    // Two projects whose folders differ only in case: each folder selects its own,
    // whatever the order and even when the other path is longer.
    const std::vector<Project> two = {project("a/upper", "Upper", "/home/u/Web"),
                                      project("a/lower", "lower", "/home/u/web")};
    EXPECT_EQ(resolved_id(two, {"estado"}, "/home/u/Web/src"), "a/upper");
    EXPECT_EQ(resolved_id(two, {"estado"}, "/home/u/web/src"), "a/lower");
    const std::vector<Project> longer = {project("a/exact", "exact", "/home/u/Web"),
                                         project("a/folded", "folded", "/home/u/web/")};
    EXPECT_EQ(resolved_id(longer, {"estado"}, "/home/u/Web"), "a/exact");
}

TEST(CliResolve, NoProjectsAndSingleProject) {
    // With no projects the error asks the user to add one. A single project is chosen even when
    // "/tmp" lies outside its folder. An explicit -p that names something else still fails, rather
    // than falling back to that one project.
    EXPECT_EQ(resolved_id({}, {"estado"}, "/"), "ERROR: No tienes proyectos. Añádelos desde la ventana de Nimbrel.");
    EXPECT_EQ(resolved_id({kProjects[2]}, {"estado"}, "/tmp"), "equipo/api");
    EXPECT_EQ(resolved_id({kProjects[2]}, {"estado", "-p", "web"}, "/tmp"),
              "ERROR: No tienes ningún proyecto llamado «web». Mira la lista con: nimbrel proyectos");
}

TEST(CliResolve, NameOfOneProjectEqualToIdOfAnotherTakesTheEarlier) {
    // "otro/dos" is the name of the first entry and the id of the second. The first entry in list
    // order wins, both for -p and for the project part of a review reference.
    const std::vector<Project> clash = {project("x/uno", "otro/dos", "/p1"), project("otro/dos", "dos", "/p2")};
    EXPECT_EQ(resolved_id(clash, {"estado", "-p", "otro/dos"}, "/"), "x/uno");
    auto ref = parse_review_ref(clash, parse_args({"aprobar", "otro/dos#4"}));
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(ref->project->id, "x/uno");
}

// Flattens a ReviewRef to "owner|repo|number|project id", with "-" when the reference names no
// configured project.
std::string describe(const Result<ReviewRef>& r) {
    if (!r.ok()) return "ERROR: " + r.error();
    return r->owner + "|" + r->repo + "|" + std::to_string(r->number) + "|" + (r->project ? r->project->id : "-");
}

TEST(CliResolve, ReviewReferences) {
    test::TempEnv env;  // the bare number reads the working folder
    struct Case {
        std::string reference;
        std::string expected;  // "owner|repo|number|project id" or the failure
    };
    // A known name takes its owner and repo from the project. An owner/repo pair matches
    // case-insensitively, and a leading "+" on the number is accepted. An unknown pair is kept
    // exactly as typed, with no project. Only the first slash splits owner from repo, and
    // "x#web#5" shows the split at the last '#'. The number accepts up to 18446744073709551615 and
    // rejects one more. "nada#x" shows that the number is checked before the name. "12" alone goes
    // through project resolution.
    const std::vector<Case> cases = {
        {"web#7", "equipo|web|7|equipo/web"},
        {"Equipo/API#+12", "equipo|api|12|equipo/api"},
        {"Desarrollo/web#3", "Desarrollo|web|3|-"},
        {"a/b/c#3", "a|b/c|3|-"},
        {"x#web#5", "ERROR: No tienes «x#web»: usa propietario/proyecto#número."},
        {"web#18446744073709551615", "equipo|web|18446744073709551615|equipo/web"},
        {"web#18446744073709551616", "ERROR: «web#18446744073709551616» no es una solicitud válida (ejemplo: web#7)."},
        {"web#", "ERROR: «web#» no es una solicitud válida (ejemplo: web#7)."},
        {"web#x", "ERROR: «web#x» no es una solicitud válida (ejemplo: web#7)."},
        {"web#-3", "ERROR: «web#-3» no es una solicitud válida (ejemplo: web#7)."},
        {"nada#x", "ERROR: «nada#x» no es una solicitud válida (ejemplo: web#7)."},
        {"#7", "ERROR: No tienes «»: usa propietario/proyecto#número."},
        {"Nada#7", "ERROR: No tienes «Nada»: usa propietario/proyecto#número."},
        {"12", "ERROR: ¿Sobre qué proyecto? Entra en su carpeta o indícalo con --proyecto <nombre>.\n"
               "Tus proyectos: web, web2, api, docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        // Each reference is the only word after the command.
        EXPECT_EQ(describe(parse_review_ref(kProjects, parse_args({"aprobar", c.reference}))), c.expected);
    }
    // The option plays no part once the reference names a project; a bare
    // number goes through the project resolution, which honours it.
    EXPECT_EQ(describe(parse_review_ref(kProjects, parse_args({"aprobar", "web#7", "-p", "api"}))),
              "equipo|web|7|equipo/web");
    EXPECT_EQ(describe(parse_review_ref(kProjects, parse_args({"aprobar", "12", "-p", "api"}))),
              "equipo|api|12|equipo/api");
    auto none = parse_review_ref(kProjects, parse_args({"aprobar"}));
    ASSERT_FALSE(none.ok());
    // Leaving out the reference altogether gives its own message, which differs from the messages
    // for malformed references.
    EXPECT_EQ(none.error(), "Indica la solicitud: <proyecto>#<número> (mira «nimbrel revisiones»).");
}

TEST(CliResolve, BareReviewNumberInsideAProjectFolder) {
    test::TempEnv env;
    const auto folder = env.root() / "web";
    // A real folder is needed here, because parse_review_ref is given no working folder and reads
    // the process's.
    std::filesystem::create_directories(folder / "src");
    const std::vector<Project> projects = {project("equipo/web", "web", folder.string()),
                                           project("equipo/api", "api", "/nowhere/api")};
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder / "src");
    auto ref = parse_review_ref(projects, parse_args({"integrar", "12"}));
    // The old folder is restored before any ASSERT, so that a failure cannot leave later tests
    // running inside the temporary tree.
    std::filesystem::current_path(before);
    ASSERT_TRUE(ref.ok()) << ref.error();
    EXPECT_EQ(ref->owner, "equipo");
    EXPECT_EQ(ref->repo, "web");
    EXPECT_EQ(ref->number, 12u);
}

}  // namespace
}  // namespace nimbrel
