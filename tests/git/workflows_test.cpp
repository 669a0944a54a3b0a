/*
 * Tests for finding workflows that can be started by hand. They check that one YAML text is parsed
 * into a name, a danger flag, a description and typed inputs, that a list of files is sorted by
 * name, and that hostile files are dropped without hanging. Other cases read the workflow files
 * committed at HEAD of a project that GitFixture clones from a test server. parse_workflow_file
 * handles a single file, parse_workflow handles and sorts many, and list_workflow_files supplies
 * what parse_workflow takes in.
 */
#include "git/workflows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/runner.h"
#include "support/git_fixture.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

using test::GitFixture;
using test::TempEnv;

// Wraps one text in a WorkflowFile named ci.yml unless a name is given; an empty result means the
// file is not listed.
std::optional<Workflow> parse(const std::string& content, const std::string& file = "ci.yml") {
    return parse_workflow_file(WorkflowFile{file, content});
}

// Collects the display names in listing order, so that a test can compare the order of the sorted
// result.
std::vector<std::string> names(const std::vector<Workflow>& workflows) {
    std::vector<std::string> out;
    for (const auto& w : workflows) out.push_back(w.name);
    return out;
}

// Collects the file names in listing order, for results whose display name may fall back to the
// file name.
std::vector<std::string> files(const std::vector<Workflow>& workflows) {
    std::vector<std::string> out;
    for (const auto& w : workflows) out.push_back(w.file);
    return out;
}

// A file is listed only when its one mapping document has an on key, or a key that YAML reads as
// true, and that key's value is the exact, case-sensitive text workflow_dispatch, an element of a
// sequence or a key of a mapping. A tag on the whole value hides it, while a tag on a sequence
// element does not. Empty text, a top-level sequence, two documents and text that is not valid
// YAML are all rejected.
TEST(WorkflowParse, TriggersThatAllowAManualStart) {
    struct Case {
        const char* content;
        bool listed;
    };
    const Case cases[] = {
        {"on: workflow_dispatch\n", true},
        {"on: [push, workflow_dispatch, pull_request]\n", true},
        {"on:\n  - push\n  - workflow_dispatch\n", true},
        {"on:\n  workflow_dispatch:\n    inputs:\n      a: {}\n", true},
        {"on:\n  workflow_dispatch:\n", true},
        {"true: workflow_dispatch\n", true},
        {"\"on\": workflow_dispatch\n", true},
        {"on: push\n", false},
        {"on:\n  push:\n    branches: [main]\n", false},
        {"on: [push]\n", false},
        {"on: Workflow_Dispatch\n", false},
        {"on: !custom workflow_dispatch\n", false},       // a tagged trigger matches no case
        {"on: [!custom workflow_dispatch]\n", true},      // elements are looked through
        {"jobs: {}\n", false},
        {"- on\n- workflow_dispatch\n", false},
        {"", false},
        {"on: workflow_dispatch\n---\non: workflow_dispatch\n", false},  // two documents
        {"on: [workflow_dispatch\n", false},                               // not YAML
        {"on: workflow_dispatch\n  - x\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.content).has_value(), c.listed) << c.content;
}

// The name falls back to the file name when it is missing or not a string, as with 42. An empty
// string name is kept, and a tag on the name is ignored. Danger is judged on the file name as well
// as the name, so "borrar-datos.yml" is flagged even under the harmless name "Publicar web".
TEST(WorkflowParse, DisplayNameAndDanger) {
    struct Case {
        const char* content;
        const char* file;
        const char* name;
        bool danger;
    };
    const Case cases[] = {
        {"on: workflow_dispatch\n", "deploy.yml", "deploy.yml", false},
        {"name: 42\non: workflow_dispatch\n", "deploy.yml", "deploy.yml", false},
        {"name: ''\non: workflow_dispatch\n", "deploy.yml", "", false},
        {"name: !etiqueta Publicar\non: workflow_dispatch\n", "deploy.yml", "Publicar", false},
        {"name: Publicar web\non: workflow_dispatch\n", "borrar-datos.yml", "Publicar web", true},
        {"name: Eliminar datos\non: workflow_dispatch\n", "x.yml", "Eliminar datos", true},
        {"name: DESINSTALACIÓN\non: workflow_dispatch\n", "x.yml", "DESINSTALACIÓN", true},
    };
    for (const auto& c : cases) {
        auto w = parse(c.content, c.file);
        ASSERT_TRUE(w) << c.content;
        EXPECT_EQ(w->file, c.file);
        EXPECT_EQ(w->name, c.name) << c.content;
        EXPECT_EQ(w->danger, c.danger) << c.content;
    }
}

// The check finds a word inside any text, in any case and with or without accents. A fragment such
// as "borr" does not count, and neither does empty text.
TEST(WorkflowParse, DangerWordsAnywhereAnyCase) {
    for (const char* text : {"Eliminar datos", "BORRAR caché", "uninstall-app", "Desinstalación", "DeleteAll",
                             "remove-old", "self-destroy"})
        EXPECT_TRUE(is_dangerous_workflow(text)) << text;
    for (const char* text : {"Publicar", "deploy.yml", "borr", ""}) EXPECT_FALSE(is_dangerous_workflow(text)) << text;
}

// Only the first block of comment lines before the on key counts, even when it comes after name.
// One "#" and the surrounding blanks are removed from each line, and the lines are joined with
// single spaces. Blank lines and CR characters are skipped. An empty comment line adds nothing but
// still closes collection, so a block of only "#" gives an empty description.
TEST(WorkflowParse, DescriptionFromLeadingComments) {
    struct Case {
        const char* content;
        const char* description;
    };
    const Case cases[] = {
        {"#   Despliega la web  \n#\ten producción\non: workflow_dispatch\n", "Despliega la web en producción"},
        {"## Doble\non: workflow_dispatch\n", "# Doble"},
        {"name: X\n# Tras el nombre\non: workflow_dispatch\n", "Tras el nombre"},
        {"# Uno\nname: X\n# Dos\non: workflow_dispatch\n", "Uno"},
        {"#\nname: X\n# Dos\non: workflow_dispatch\n", ""},  // an empty comment counts as collected
        {"on: workflow_dispatch\n# tarde\n", ""},
        {"\n\n   # Con blancos\r\n\r\n# y CRLF\r\non: workflow_dispatch\r\n", "Con blancos y CRLF"},
        {"# Solo comentario\n#\n# sigue\non: workflow_dispatch", "Solo comentario sigue"},
    };
    for (const auto& c : cases) {
        auto w = parse(c.content);
        ASSERT_TRUE(w) << c.content;
        EXPECT_EQ(w->description, c.description) << c.content;
    }
}

// There are seven inputs, in file order. The integer key 7 and the sequence key are dropped, while
// the quoted "8" is kept. A missing or non-string type becomes "string", but an empty type string
// stays empty. A non-string description becomes empty. Integers and floats are written in decimal,
// so 0x1F gives "31" and 1.0e3 gives "1000".
TEST(WorkflowParse, InputsInFileOrderWithTheirSettings) {
    auto w = parse(R"(on:
  workflow_dispatch:
    inputs:
      entorno:
        description: Dónde desplegar
        type: choice
        required: true
        default: pre
        options: [1, dos, true, 2.5, -3, .inf, ~, [x]]
      limpiar:
        type: boolean
        default: true
      nota:
        required: "true"
      vacia:
      tipo_vacio:
        type: ''
        default: 0x1F
      numero:
        type: 7
        description: 8
        default: 1.0e3
      ? [no, es, texto]
      : {}
      7: {}
      "8": {}
)");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->inputs.size(), 7u);
    const auto& e = w->inputs[0];
    EXPECT_EQ(e.name, "entorno");
    EXPECT_EQ(e.description, "Dónde desplegar");
    EXPECT_TRUE(e.required);
    EXPECT_EQ(e.default_value, "pre");
    EXPECT_EQ(e.kind, "choice");
    // Each option is turned into text the same way as a default: null and a nested sequence become
    // empty strings, while numbers, booleans and .inf keep their own spelling.
    EXPECT_EQ(e.options, (std::vector<std::string>{"1", "dos", "true", "2.5", "-3", ".inf", "", ""}));

    EXPECT_EQ(w->inputs[1].name, "limpiar");
    EXPECT_EQ(w->inputs[1].kind, "boolean");
    EXPECT_EQ(w->inputs[1].default_value, "true");

    EXPECT_EQ(w->inputs[2].name, "nota");
    EXPECT_FALSE(w->inputs[2].required);  // a quoted "true" is no boolean
    EXPECT_EQ(w->inputs[2].kind, "string");

    const auto& vacia = w->inputs[3];
    EXPECT_EQ(vacia.name, "vacia");
    EXPECT_EQ(vacia.kind, "string");
    EXPECT_EQ(vacia.description, "");
    EXPECT_FALSE(vacia.required);
    EXPECT_EQ(vacia.default_value, "");
    EXPECT_TRUE(vacia.options.empty());

    EXPECT_EQ(w->inputs[4].kind, "");
    EXPECT_EQ(w->inputs[4].default_value, "31");

    EXPECT_EQ(w->inputs[5].kind, "string");
    EXPECT_EQ(w->inputs[5].description, "");
    EXPECT_EQ(w->inputs[5].default_value, "1000");

    EXPECT_EQ(w->inputs[6].name, "8");  // the integer key 7 and the sequence key are passed over

    // The JSON keeps a fixed key order, and required is false for an input that does not set it to
    // a real boolean.
    Json json = workflow_to_json(*w);
    EXPECT_EQ(json_dump(json["inputs"][1]),
              R"({"name":"limpiar","description":"","required":false,"default":"true","kind":"boolean","options":[]})");
}

// Null, sequences, mappings and values with a custom tag give empty text, while !!str keeps its
// scalar. on and yes stay as written rather than becoming booleans, a quoted '07' keeps its
// leading zero, and a literal block keeps its final newline.
TEST(WorkflowParse, ScalarTextOfDefaults) {
    struct Case {
        const char* yaml;
        const char* text;
    };
    const Case cases[] = {
        {"false", "false"},   {"-12", "-12"},         {"0.1", "0.1"},      {"-.inf", "-.inf"},
        {".nan", ".nan"},     {"'07'", "07"},         {"on", "on"},        {"yes", "yes"},
        {"null", ""},         {"[1]", ""},            {"{a: 1}", ""},      {"!x 5", ""},
        {"!!str 5", "5"},     {"18446744073709551615", "18446744073709551615"},
        {"|\n          dos\n          líneas", "dos\nlíneas\n"},
    };
    for (const auto& c : cases) {
        // Each case is put in as the default of a single input a, in the otherwise fixed minimal
        // file.
        std::string content = "on:\n  workflow_dispatch:\n    inputs:\n      a:\n        default: ";
        content += c.yaml;
        content += "\n";
        auto w = parse(content);
        ASSERT_TRUE(w) << c.yaml;
        ASSERT_EQ(w->inputs.size(), 1u) << c.yaml;
        EXPECT_EQ(w->inputs[0].default_value, c.text) << c.yaml;
    }
}

// Aliases are followed to their anchor, and tags on mappings and scalars are ignored, so the
// shared inputs block and the tagged workflow_dispatch value are read as plain YAML.
TEST(WorkflowParse, AliasesAndTagsAreLookedThrough) {
    auto w = parse(R"(comunes: &comunes
  entorno: {type: choice, options: [pre, pro]}
on:
  workflow_dispatch: !ajustes
    inputs: *comunes
name: !!str Publicar
)");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, "Publicar");
    ASSERT_EQ(w->inputs.size(), 1u);
    EXPECT_EQ(w->inputs[0].options, (std::vector<std::string>{"pre", "pro"}));
}

// Names compare by their lower-cased text, and ties keep their listing order. "Ñu" comes after
// "z", the order that comparing the UTF-8 bytes gives, since the letter Ñ is not ASCII.
TEST(WorkflowParse, SortedByLowerCasedNameKeepingListingOrderOnTies) {
    auto make = [](const char* name, const char* file) {
        return WorkflowFile{file, std::string("name: ") + name + "\non: workflow_dispatch\n"};
    };
    EXPECT_EQ(names(parse_workflow({make("beta", "1.yml"), make("Alfa", "2.yml"), make("alfa", "3.yml")})),
              (std::vector<std::string>{"Alfa", "alfa", "beta"}));
    EXPECT_EQ(names(parse_workflow({make("alfa", "1.yml"), make("beta", "2.yml"), make("Alfa", "3.yml")})),
              (std::vector<std::string>{"alfa", "Alfa", "beta"}));
    EXPECT_EQ(names(parse_workflow({make("ab", "1.yml"), make("a", "2.yml"), make("Ñu", "3.yml"), make("z", "4.yml")})),
              (std::vector<std::string>{"a", "ab", "z", "Ñu"}));
}

// Files from the repository may be hostile: each must be passed over (or read)
// quickly and without exhausting the stack.
TEST(WorkflowParse, HostileFilesNeitherHangNorCrash) {
    // Each level repeats the one below six times, so a parser that expanded the aliases would face
    // ten times six to the 29th elements. The name points at a sequence, so the display name falls
    // back to the file name.
    std::string bomb = "on: workflow_dispatch\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 30; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + std::string("*a") +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    bomb += "name: *a29\n";

    // Expanded, each options list would hold a thousand scalars. Read through, z has ten elements
    // that are each a sequence, so the listing expects ten options, each of them empty.
    std::string bomb_inputs =
        "x: &x [a, a, a, a, a, a, a, a, a, a]\ny: &y [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x]\n"
        "z: &z [*y, *y, *y, *y, *y, *y, *y, *y, *y, *y]\n"
        "on:\n  workflow_dispatch:\n    inputs:\n      a: {options: *z}\n      b: {options: *z}\n";

    // Deep nesting of several kinds follows: 200000 flow brackets, 20000 flow mappings, 5000 block
    // sequences indented one column deeper each time, and 100000 dashes on one line.
    const std::size_t deep = 200000;
    std::string flow_deep = "on: workflow_dispatch\nx: " + std::string(deep, '[') + std::string(deep, ']') + "\n";
    std::string map_deep = "on: workflow_dispatch\nx: ";
    for (int i = 0; i < 20000; ++i) map_deep += "{a: ";
    map_deep += "1" + std::string(20000, '}') + "\n";
    std::string block_deep = "on: workflow_dispatch\nx:\n";
    for (int i = 0; i < 5000; ++i) block_deep += std::string(static_cast<std::size_t>(i + 1), ' ') + "- \n";
    std::string dash_deep = "on: workflow_dispatch\nx: \n  ";
    for (int i = 0; i < 100000; ++i) dash_deep += "- ";
    dash_deep += "x\n";
    // A 2 MiB file is expected to be dropped while a 900 KiB one is listed.
    std::string huge = "on: workflow_dispatch\nname: " + std::string(2 * 1024 * 1024, 'a') + "\n";
    std::string big_ok = "on: workflow_dispatch\nname: " + std::string(900 * 1024, 'b') + "\n";
    // An anchor whose sequence names itself.
    std::string recursive = "on: workflow_dispatch\na: &a [*a]\n";

    // One large scalar named many times: copying it out for every mention
    // would take hundreds of megabytes.
    std::string big_alias = "g: &g " + std::string(300 * 1024, 'g') + "\nl: &l [";
    // 1001 mentions of a 300 KiB scalar, which the comment above puts at hundreds of megabytes if
    // each mention were copied.
    for (int i = 0; i < 1000; ++i) big_alias += "*g, ";
    big_alias += "*g]\non:\n  workflow_dispatch:\n    inputs:\n      a: {options: *l}\n";
    std::string big_descriptions = "g: &g " + std::string(300 * 1024, 'g') + "\non:\n  workflow_dispatch:\n    inputs:\n";
    for (int i = 0; i < 1000; ++i) big_descriptions += "      i" + std::to_string(i) + ": {description: *g}\n";

    // Forty levels of brackets are shallow enough that the file is still listed.
    std::string nested_ok = "on: workflow_dispatch\nname: hondo\nx: " + std::string(40, '[') + std::string(40, ']') + "\n";

    // A parse that expanded the bombs would not finish within the test's own
    // time limit; no clock is read here, so a loaded machine cannot fail it.
    auto listed = parse_workflow({{"bomb.yml", bomb},
                                  {"inputs.yml", bomb_inputs},
                                  {"flow.yml", flow_deep},
                                  {"map.yml", map_deep},
                                  {"block.yml", block_deep},
                                  {"dash.yml", dash_deep},
                                  {"huge.yml", huge},
                                  {"big.yml", big_ok},
                                  {"recursive.yml", recursive},
                                  {"nested.yml", nested_ok},
                                  {"big-alias.yml", big_alias},
                                  {"big-descriptions.yml", big_descriptions}});

    // Only four files are listed, sorted by lower-cased name: big.yml's long run of b, then
    // bomb.yml and inputs.yml, whose name falls back to the file name, and hondo in between. Every
    // other file is dropped.
    EXPECT_EQ(files(listed), (std::vector<std::string>{"big.yml", "bomb.yml", "nested.yml", "inputs.yml"}));
    auto inputs = std::find_if(listed.begin(), listed.end(), [](const Workflow& w) { return w.file == "inputs.yml"; });
    ASSERT_NE(inputs, listed.end());
    ASSERT_EQ(inputs->inputs.size(), 2u);
    EXPECT_EQ(inputs->inputs[0].options.size(), 10u);
}

// A project cloned from a server whose first commit holds `files`; the
// workflow folders stay out of the working copy, as in the program.
GitFixture::Options with_files(std::vector<std::pair<std::string, std::string>> files) {
    // A README is always added, so the first commit has a file outside the workflow folders even
    // when none are given.
    GitFixture::Options options;
    options.initial_files = std::move(files);
    options.initial_files.emplace_back("README.md", "hola\n");
    return options;
}

// With only .github/workflows present, its file is read. Once .gitea/workflows exists, only that
// folder is read, even though its single file has no manual trigger and lists nothing.
TEST(WorkflowRepo, ReadsGiteaFolderAtHeadAndFallsBackToGithub) {
    GitFixture fixture(with_files({{".github/workflows/gh.yml", "name: De GitHub\non: workflow_dispatch\n"}}));
    auto listed = parse_workflow(list_workflow_files(fixture.identity(), fixture.folder()));
    EXPECT_EQ(names(listed), (std::vector<std::string>{"De GitHub"}));

    fixture.server_commit(".gitea/workflows/solo-push.yml", "on: push\n");
    // The pull is needed because files are read from the clone's HEAD, not from the server.
    fixture.git_out({"pull", "--quiet", "origin", "main"});
    auto read = list_workflow_files(fixture.identity(), fixture.folder());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "solo-push.yml");
    EXPECT_EQ(read[0].content, "on: push\n");
    EXPECT_TRUE(parse_workflow(std::move(read)).empty());
}

// Only names ending in exactly .yml or .yaml count, so build.YML and build.yml.bak are skipped.
// Subfolders are skipped too, the result is sorted by file name, and names with spaces are read.
TEST(WorkflowRepo, OnlyYmlAndYamlFilesOfTheCommittedHead) {
    const std::string dispatch = "on: workflow_dispatch\n";
    GitFixture fixture(with_files({{".gitea/workflows/build.YML", dispatch},
                                   {".gitea/workflows/build.yml.bak", dispatch},
                                   {".gitea/workflows/b.yaml", dispatch},
                                   {".gitea/workflows/a.yml", dispatch},
                                   {".gitea/workflows/sub/c.yml", dispatch},
                                   {".gitea/workflows/desplegar producción.yml", "# Sube la web\n" + dispatch}}));
    // Only what HEAD holds counts: an uncommitted file in the folder is ignored.
    fixture.write(".gitea/workflows/local.yml", dispatch);

    auto read = list_workflow_files(fixture.identity(), fixture.folder());
    std::vector<std::string> read_names;
    for (const auto& f : read) read_names.push_back(f.name);
    EXPECT_EQ(read_names, (std::vector<std::string>{"a.yml", "b.yaml", "desplegar producción.yml"}));
    auto listed = parse_workflow(std::move(read));
    ASSERT_EQ(listed.size(), 3u);
    // The third workflow is the one whose name falls back to "desplegar producción.yml", and its
    // description comes from its leading comment.
    EXPECT_EQ(listed[2].description, "Sube la web");
}

// A repository with no commits and a folder that does not exist both give an empty list rather
// than an error.
TEST(WorkflowRepoless, ProjectWithoutCommitsOrFolderListsNothing) {
    TempEnv env;
    const std::filesystem::path folder = env.root() / "sin-commits";
    std::filesystem::create_directories(folder);
    GitFixture::plain_git(folder, {"init", "--quiet"});
    EXPECT_TRUE(list_workflow_files(GitIdentity{}, folder.string()).empty());
    EXPECT_TRUE(list_workflow_files(GitIdentity{}, (folder / "no-existe").string()).empty());
}

// Right after start the git directory may still be in the folder, and the
// status pass moves it into the history folder while the files are read.
// Inside another repository, git would even find that one once it is gone.
TEST(WorkflowRepo, ReadsTheFilesWhileTheGitDirectoryMovesAway) {
    // The cases run once with the clone standing alone and once nested inside a parent repository
    // that has a commit of its own.
    for (bool inside_another_repository : {false, true}) {
        SCOPED_TRACE(inside_another_repository);
        GitFixture fixture(
            GitFixture::Options{false, {{".gitea/workflows/a.yml", "name: A\non: workflow_dispatch\n"}}});
        const std::filesystem::path parent = fixture.root() / "fuera";
        std::filesystem::create_directories(parent);
        if (inside_another_repository) {
            GitFixture::plain_git(parent, {"init", "--quiet"});
            GitFixture::plain_git(parent, {"commit", "--quiet", "--allow-empty", "-m", "otro"});
        }
        const std::string folder = (parent / "web").string();
        GitFixture::plain_git(parent, {"clone", "--quiet", fixture.server().string(), folder});

        // The override stays in place only for the one read, and it is reset before the checks.
        set_git_program_override(GitFixture::adopting_git(fixture.root(), folder));
        auto read = list_workflow_files(fixture.identity(), folder);
        set_git_program_override(std::nullopt);
        // By the time the read returns, the git directory has left the folder, yet the workflow
        // from the clone's own HEAD is still the one found.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / ".git"));
        EXPECT_EQ(names(parse_workflow(std::move(read))), std::vector<std::string>{"A"});
    }
}

}  // namespace
}  // namespace nimbrel
