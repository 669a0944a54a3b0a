// The dialog that settles colliding changes file by file: the line
// comparison as tables of cases in the program's engine, and a real collision
// with the test server settled one file each way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/page_world.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Each test calls start() or opens a project first, so it runs against a live page.
class ConflictDialogTest : public PageWorld {};

// Rows of lineDiff written as "kind:text".
Json rows(std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* r : list) out.push_back(r);
    return out;
}

// Lines are split on line feeds only, so a carriage return stays part of its line. An empty text
// is one empty line, and a final line feed adds an empty last line. In a replaced line the mine
// row comes before the theirs row. Leftover lines on either side come out as that side's rows.
TEST_F(ConflictDialogTest, LineComparisonFollowsTheLongestCommonLines) {
    start();
    struct Case {
        const char* what;
        std::string mine;
        std::string theirs;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"identical", "a\nb", "a\nb", rows({"same:a", "same:b"})},
        {"both empty", "", "", rows({"same:"})},
        {"replaced line: mine first", "a\nb\nc", "a\nx\nc", rows({"same:a", "mine:b", "theirs:x", "same:c"})},
        {"one line against an empty text", "a", "", rows({"mine:a", "theirs:"})},
        {"added on their side", "a\nc", "a\nb\nc", rows({"same:a", "theirs:b", "same:c"})},
        {"rest of mine", "a\nb\nc", "a", rows({"same:a", "mine:b", "mine:c"})},
        {"rest of theirs", "a", "a\nb", rows({"same:a", "theirs:b"})},
        {"carriage return is part of the line", "a\r\nb", "a\nb", rows({"mine:a\r", "theirs:a", "same:b"})},
        {"final line feed gives an empty last line", "a\n", "b\n", rows({"mine:a", "theirs:b", "same:"})},
    };
    // All texts go to the page in one call, each row written as kind:text.
    Json table = Json::array();
    for (const auto& c : cases) table.push_back(Json::array({c.mine, c.theirs}));
    const Json got = module_answer("conflicts.js",
                                 "return arguments[0].map(([a, b]) => m.lineDiff(a, b).map((r) => r.t + ':' + r.s));",
                                 Json::array({table}));
    ASSERT_TRUE(got.is_array()) << got.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;

    // The size bound counts table cells: 2,000 x 2,000 lines are compared, one more line is not.
    const Json sizes = module_answer("conflicts.js", R"JS(
        const text = (n, p) => Array.from({length: n}, (_, i) => p + i).join('\n');
        const full = m.lineDiff(text(2000, 'a'), text(2000, 'b'));
        return [full && full.length, m.lineDiff(text(2001, 'a'), text(2000, 'b'))];)JS");
    // 2,000 lines against 2,000 wholly different lines gives 2,000 mine rows plus 2,000 theirs
    // rows; 2,001 lines pass the bound and lineDiff returns null.
    EXPECT_EQ(sizes, Json::array({4000, nullptr}));
}

TEST_F(ConflictDialogTest, CompactComparisonKeepsThreeRowsAroundChanges) {
    start();
    // Thirty numbered lines; the other side lacks the lines given, so each
    // change is one row at that line's index.
    struct Case {
        const char* what;
        std::vector<int> removed;
        int width;  // -1: the default
        Json shown;
    };
    // Appends same rows l<from>..l<to>, inclusive, to out.
    const auto span = [](int from, int to, Json out = Json::array()) {
        for (int i = from; i <= to; ++i) out.push_back("same:l" + std::to_string(i));
        return out;
    };
    // Appends the given rows to a copy of a.
    const auto with = [](Json a, std::initializer_list<std::string> b) {
        for (const auto& x : b) a.push_back(x);
        return a;
    };
    Json one = with(span(7, 9), {"mine:l10"});
    one = span(11, 13, one);
    // Changes at 5 and 12 have contexts 2-4, 6-8, 9-11 and 13-15, which meet, so no gap is drawn.
    Json touching = with(span(2, 4), {"mine:l5"});
    touching = with(span(6, 11, touching), {"mine:l12"});
    touching = span(13, 15, touching);
    Json apart = with(span(2, 4), {"mine:l5"});
    apart = with(span(6, 8, apart), {"gap:⋯"});
    apart = with(span(10, 12, apart), {"mine:l13"});
    apart = span(14, 16, apart);
    const std::vector<Case> cases = {
        {"no change", {}, -1, Json::array()},
        {"one change in a long file", {10}, -1, one},
        {"changes 7 rows apart touch", {5, 12}, -1, touching},
        {"changes 8 rows apart leave a gap", {5, 13}, -1, apart},
        {"change at the very start", {0}, -1, with(Json::array({"mine:l0"}), {"same:l1", "same:l2", "same:l3"})},
        {"width 0", {3, 20}, 0, Json::array({"mine:l3", "gap:⋯", "mine:l20"})},
    };
    Json table = Json::array();
    for (const auto& c : cases) table.push_back({{"removed", c.removed}, {"width", c.width}});
    // Removing lines from the other side turns each removed line into one mine row at its index. A
    // negative width calls diffHunks without one, so its default is used.
    const Json got = module_answer("conflicts.js", R"JS(
        const base = Array.from({length: 30}, (_, i) => 'l' + i);
        return arguments[0].map((c) => {
          const rows = m.lineDiff(base.join('\n'), base.filter((_, i) => !c.removed.includes(i)).join('\n'));
          const div = document.createElement('div');
          div.innerHTML = c.width < 0 ? m.diffHunks(rows) : m.diffHunks(rows, c.width);
          return [...div.children].map((el) => el.className.replace('cline ', '') + ':' +
              (el.classList.contains('gap') ? el.textContent : el.lastElementChild.textContent));
        });)JS",
                                 Json::array({table}));
    ASSERT_TRUE(got.is_array()) << got.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].shown) << cases[i].what;

    // Marks, escaping, and an empty line kept visible.
    const Json marks = module_answer("conflicts.js", R"JS(
        const div = document.createElement('div');
        div.innerHTML = m.diffHunks(m.lineDiff('<b>x</b> & y\nz', '\nz'));
        return [...div.children].map((el) => [el.className, el.querySelector('.mark').textContent,
                                              el.lastElementChild.textContent, el.querySelector('b') !== null]);)JS");
    EXPECT_EQ(marks, Json::parse(R"([["cline mine", "◀", "<b>x</b> & y", false],
                                    ["cline theirs", "▶", "\u00a0", false],
                                    ["cline same", "", "z", false]])"));
}

TEST_F(ConflictDialogTest, FileViewAndSideLabelsFollowWhatEachSideDid) {
    start();
    // The big file has 2,001 lines and its other side differs only in its last character, so it is
    // both text and past the comparison bound.
    const Json got = module_answer("conflicts.js", R"JS(
        const labels = m.sideLabels({kind: 'server'});
        const big = Array.from({length: 2001}, (_, i) => String(i)).join('\n');
        const view = (f) => {
          const div = document.createElement('div');
          div.innerHTML = m.conflictFileView(f, labels);
          const el = div.firstElementChild;
          return el.className + '|' + el.textContent;
        };
        const files = [
          {path: 'a', binary: true, mine: null, theirs: 'x'},
          {path: 'a', binary: false, mine: null, theirs: 'x'},
          {path: 'a', binary: false, mine: 'x', theirs: null},
          {path: 'a', binary: false, mine: big, theirs: big.slice(0, -1)},
          {path: 'a', binary: false, mine: 'x', theirs: 'y'},
        ];
        return files.map(view);)JS");
    // Binary is checked before a deleted side. A null side means that side deleted the file and
    // the other modified it. Past the bound only a choice is offered, and small texts get a full
    // comparison.
    EXPECT_EQ(got, Json::array({
                       "muted small|Este archivo no se puede mostrar (no es texto o es muy grande). Elige con qué "
                       "versión te quedas.",
                       "note|Lo tuyo: el archivo se ha borrado. Lo del servidor: se ha modificado.",
                       "note|Lo del servidor: el archivo se ha borrado. Lo tuyo: se ha modificado.",
                       "muted small|El archivo es demasiado grande para compararlo aquí. Elige con qué versión te "
                       "quedas.",
                       "cdiff|◀x▶y",
                   }));

    // Against the main version, the working version's name keeps its capitals
    // except inside the choices, which lower-case the whole label.
    const Json base = module_answer("conflicts.js", R"JS(
        const div = document.createElement('div');
        div.innerHTML = m.conflictDialogBody({kind: 'base', branch: 'Mejora-Informes', defaultBranch: 'main',
                                              files: [{path: 'a.txt', binary: false, mine: 'x', theirs: 'y'}]});
        const texts = (sel) => [...div.querySelectorAll(sel)].map((el) => el.textContent.trim());
        return {intro: div.querySelector('h2 + p').textContent, legend: texts('.legend')[0],
                all: texts('.all-choices button'), choices: texts('.cchoice label'),
                go: div.querySelector('#resolve-go').disabled};)JS");
    // The branch name keeps its capitals in the intro and the buttons for the whole dialog.
    EXPECT_EQ(base["intro"],
              "La versión principal y «Mejora-Informes» han cambiado lo mismo en estos archivos. Elige en cada uno "
              "con qué te quedas: se usará ese archivo entero.");
    EXPECT_NE(base["legend"].get<std::string>().find("Lo de «Mejora-Informes»"), std::string::npos) << base.dump();
    EXPECT_EQ(base["all"], Json::array({"Lo de «Mejora-Informes»", "Lo de la versión principal"}));
    EXPECT_EQ(base["choices"],
              Json::array({"◀Quedarme con lo de «mejora-informes»", "▶Quedarme con lo de la versión principal"}));
    // Launch stays disabled until each file has a choice.
    EXPECT_EQ(base["go"], true);
}

// The changed line of a.txt on both sides, and b.txt changed on both sides too.
TEST_F(ConflictDialogTest, CollisionSettledWithOneFileMineAndOneTheirs) {
    // The server starts with both files, and the project is opened from it.
    server_repo("informes", {{"a.txt", "uno\ndos\ntres\n"}, {"b.txt", "azul\n"}});
    const Json p = open_with_project("informes");
    const auto folder = std::filesystem::path(p["path"].get<std::string>());
    // Local edits and a server commit change the same line of a.txt and the only line of b.txt, so
    // a save must collide.
    write_file(folder / "a.txt", "uno\ndos (Ana)\ntres\n");
    write_file(folder / "b.txt", "verde\n");
    server_commit("informes", {{"a.txt", "uno\ndos (Luis)\ntres\n"}, {"b.txt", "rojo\n"}});
    // A refresh makes the program read the server commit before saving.
    ASSERT_TRUE(invoke("refresh_now").ok);

    const std::string c = card(p);
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " [data-act='start-save']") + ");"));
    // Starting and confirming the save runs into the collision and draws the card's conflict box.
    click(c + " [data-act='start-save']");
    click(c + " [data-act='do-save']");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " .conflict") + ");", 60s))
        << program_stderr();
    click(c + " [data-act='resolve-conflicts']");
    ASSERT_TRUE(wait_for("return document.querySelectorAll('.resolve-modal .cfile').length === 2;", 30s))
        << program_stderr();

    // Both sides of the changed line, in a.txt's block.
    const Json shown = run_script(R"JS(
        const blocks = [...document.querySelectorAll('.resolve-modal .cfile')];
        return blocks.map((b) => [b.querySelector('.mono').textContent,
                                  [...b.querySelectorAll('.cline')].map((l) => l.className + ':' + l.lastElementChild.textContent),
                                  [...b.querySelectorAll('.cchoice label')].map((l) => l.textContent)]);)JS");
    // The trailing empty row comes from the final line feed of both texts.
    EXPECT_EQ(shown[0], Json::parse(R"J(["a.txt",
        ["cline same:uno", "cline mine:dos (Ana)", "cline theirs:dos (Luis)", "cline same:tres", "cline same:\u00a0"],
        ["◀Quedarme con lo tuyo", "▶Quedarme con lo del servidor"]])J"));
    EXPECT_EQ(shown[1][0], "b.txt");
    screenshot("dialogo");

    const auto go_disabled = [this] { return run_script("return document.getElementById('resolve-go').disabled;"); };
    EXPECT_EQ(go_disabled(), true);
    // One file's choice alone leaves launch disabled.
    click(".resolve-modal .cfile:nth-child(1) input[value='mine']");
    EXPECT_EQ(go_disabled(), true) << "one file still without a choice";
    // The choose-all button also overrides a.txt's choice, so a.txt is set back to mine
    // afterwards.
    click(".resolve-modal [data-all='theirs']");
    EXPECT_EQ(go_disabled(), false);
    click(".resolve-modal .cfile:nth-child(1) input[value='mine']");
    click("#resolve-go");

    EXPECT_TRUE(wait_for("return !document.querySelector('.resolve-modal');"));
    ASSERT_TRUE(wait_for("const t = document.getElementById('toast'); return !t.hidden && t.className === 'toast ok';",
                         60s))
        << program_stderr();
    EXPECT_TRUE(wait_for("return !document.querySelector(" + js_text(c + " .conflict") + ");"));
    // a.txt on the server now holds the local text; b.txt holds the server's on both sides.
    EXPECT_EQ(server_file("informes", "a.txt"), "uno\ndos (Ana)\ntres\n");
    EXPECT_EQ(server_file("informes", "b.txt"), "rojo\n");
    EXPECT_EQ(read_file(folder / "b.txt"), "rojo\n");

    // Once nothing collides, the dialog says so and the card's box goes away.
    module_answer("ground.js",
                "m.state.conflicts.set(arguments[0], {ok: false, message: 'Chocan', conflicts: ['a.txt']});"
                "m.render(); return true;",
                Json::array({p["id"]}));
    click(c + " [data-act='resolve-conflicts']");
    // On opening, the dialog finds no collision, says so and removes the card's box.
    ASSERT_TRUE(wait_for("return !!document.querySelector('.resolve-modal .error');", 30s));
    EXPECT_EQ(text(".resolve-modal .error"),
              "Ahora mismo no hay nada que juntar: el proyecto ya no tiene cambios que choquen.");
    EXPECT_EQ(run_script("return document.querySelector(" + js_text(c + " .conflict") + ") === null;"), true);
    click(".resolve-modal [data-close]");
    EXPECT_EQ(run_script("return document.getElementById('modal-root').children.length;"), 0);
}

}  // namespace
}  // namespace nimbrel::test
