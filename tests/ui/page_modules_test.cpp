// The page's pure helpers and the review detail's drawing, run in the
// program's own engine against the modules the window serves.
#include <gtest/gtest.h>

#include "ui/page_steps.h"

namespace nimbrel::test {
namespace {

class PageModulesTest : public PageTest {
protected:
    // Calls start() before every test body, so each test below begins from whatever state start()
    // sets up.
    void SetUp() override { start(); }

    // Each file as [name, status, add, del, binary, row kinds joined by blanks].
    Json parsed(const std::string& diff) {
        // Flattens each parsed file into one plain array so a whole result compares with a single
        // EXPECT_EQ. For example, a file with a hunk header, one unchanged row and one removed row
        // comes back as its name, status, counts, binary flag and "hunk ctx del". The diff text is
        // passed as arguments[0].
        return with_module("reviews.js",
                           "done(m.parseDiff(arguments[0]).map((f) => [f.name, f.status, f.add, f.del, f.binary,"
                           "  f.lines.map((l) => l.kind).join(' ')]));",
                           Json::array({diff}));
    }
};

// The expected slugs are lower case with accents dropped. Other characters collapse into single
// dashes. Separators at either end are trimmed, including leading slashes and trailing dots. Inner
// slashes survive even when doubled, and so do underscores.
TEST_F(PageModulesTest, SlugifyAndFolderPreviewOfTheProjectDialogs) {
    // A null title gives an empty slug, as an empty string does, and so does a title made only of
    // punctuation. ß has no plain-letter form here, so "Größe" keeps only "gro", a dash and "e".
    // An inner dot becomes a dash, as in "v1-2-final".
    const Json cases = Json::array({
        Json::array({"  Mejora de Informes (segunda)!", "mejora-de-informes-segunda"}),
        Json::array({"Año/2024.", "ano/2024"}),
        Json::array({"¡¡¡", ""}),
        Json::array({"", ""}),
        Json::array({nullptr, ""}),
        Json::array({"Canción ÑANDÚ", "cancion-nandu"}),
        Json::array({"--/rama//nueva--", "rama//nueva"}),
        Json::array({"a__b", "a__b"}),
        Json::array({"v1.2 final", "v1-2-final"}),
        Json::array({"informe/.", "informe"}),
        Json::array({"Größe", "gro-e"}),
    });
    // The destructuring [text] passes only each case's first element to slugify and ignores the
    // expected slug. Answers come back in case order, so index i matches cases[i].
    const Json got = with_module("projects.js", "done(arguments[0].map(([text]) => m.slugify(text)));",
                                 Json::array({cases}));
    // ASSERT ends the test when the script did not answer an array, so the indexed loop never
    // reads into something else. The dump shows what came back instead.
    ASSERT_TRUE(got.is_array()) << got.dump();
    // Each mismatch is reported with its raw input, so a failing case can be found without
    // counting positions.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i][1]) << cases[i][0].dump();

    // The add dialog's preview names the folder add_project creates.
    const Json preview = with_module("projects.js",
                                 "const r = {name: 'web'};"
                                 "done([m.folderPreview('', r), m.folderPreview('/home/ana/Proyectos', null),"
                                 "      m.folderPreview('/home/ana/Proyectos', r), m.folderPreview('/home/ana/', r)]);");
    // An empty parent gives the prompt text, and a null repository leaves the parent unchanged.
    // Otherwise the repository name is appended, and a trailing slash on the parent is not
    // doubled.
    EXPECT_EQ(preview, Json::array({"Elige una carpeta", "/home/ana/Proyectos", "/home/ana/Proyectos/web",
                                "/home/ana/web"}));
}

// Each case runs a whole diff text through parsed() and compares the full list of files, so an
// extra, missing or reordered file fails the case.
TEST_F(PageModulesTest, ParseDiffListsTheChangedFiles) {
    struct Case {
        const char* what;
        std::string diff;
        Json files;
    };
    // Case one: a row starting "+--" still counts as an addition, the backslash note adds no row,
    // and a name with a space stays whole. Case two: lines before the first "diff --git" belong to
    // no file, even one starting with "+". Status comes from the new, deleted and rename lines,
    // and a rename takes its target path. Both "Binary files … differ" and "GIT binary patch" mark
    // a file binary with no rows. Case three: a header lacking " b/" keeps the text after "diff
    // --git " as the name. The final "-do" without a line feed still counts as a removal.
    const std::vector<Case> cases = {
        {"a change with context, a note about the final line feed, and a trailing line feed",
         "diff --git a/src/mi app.txt b/src/mi app.txt\n"
         "index 1111111..2222222 100644\n"
         "--- a/src/mi app.txt\n"
         "+++ b/src/mi app.txt\n"
         "@@ -1,3 +1,3 @@\n"
         " uno\n"
         "-dos\n"
         "+DOS\n"
         "+-- tres\n"
         "\\ No newline at end of file\n",
         Json::array({Json::array({"src/mi app.txt", "", 2, 1, false, "hunk ctx del add add"})})},
        {"new, deleted, moved without change and binary files; lines before the first file",
         "From 123\n"
         "+ no es un archivo\n"
         "diff --git a/nuevo.md b/nuevo.md\n"
         "new file mode 100644\n"
         "--- /dev/null\n"
         "+++ b/nuevo.md\n"
         "@@ -0,0 +1 @@\n"
         "+hola\n"
         "diff --git a/viejo.md b/viejo.md\n"
         "deleted file mode 100644\n"
         "--- a/viejo.md\n"
         "+++ /dev/null\n"
         "@@ -1 +0,0 @@\n"
         "-adiós\n"
         "diff --git a/antes.txt b/antes.txt\n"
         "similarity index 100%\n"
         "rename from antes.txt\n"
         "rename to despues/ahora.txt\n"
         "diff --git a/logo.png b/logo.png\n"
         "index 1111111..2222222 100644\n"
         "Binary files a/logo.png and b/logo.png differ\n"
         "diff --git a/icono.png b/icono.png\n"
         "GIT binary patch\n"
         "literal 5\n",
         Json::array({Json::array({"nuevo.md", "Nuevo", 1, 0, false, "hunk add"}),
                      Json::array({"viejo.md", "Borrado", 0, 1, false, "hunk del"}),
                      Json::array({"despues/ahora.txt", "Renombrado", 0, 0, false, ""}),
                      Json::array({"logo.png", "", 0, 0, true, ""}),
                      Json::array({"icono.png", "", 0, 0, true, ""})})},
        {"a header without \" b/\" and a diff cut in the middle of a hunk",
         "diff --git raro\n"
         "@@ -1 +1 @@\n"
         "-a\n"
         "+b\n"
         "diff --git a/x b/x\n"
         "@@ -1,2 +1,2 @@\n"
         " uno\n"
         "-do",
         Json::array({Json::array({"raro", "", 1, 1, false, "hunk del add"}),
                      Json::array({"x", "", 0, 1, false, "hunk ctx del"})})},
        {"no diff at all", "", Json::array()},
    };
    // Every case runs in the same page, and its label names whichever one fails.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.diff), c.files) << c.what;
}

// A project view: a green default branch at v1.0.0 unless `status` says otherwise.
Json project(const Json& status, const Json& review = nullptr) {
    // The defaults describe a settled project: on the default branch, nothing ahead, behind or
    // changed, published, online, and at a version with no changes since. Callers override only
    // the keys they test.
    Json s = {{"light", "verde"},  {"branch", "main"},  {"defaultBranch", "main"}, {"onDefault", true},
              {"ahead", 0},        {"behind", 0},       {"changes", 0},            {"published", true},
              {"online", true},    {"baseAhead", 0},    {"baseBehind", 0},         {"version", "v1.0.0"},
              {"sinceVersion", 0}, {"summary", "Al día"}};
    // A null status stands for a project whose state is not known yet, so the defaults are dropped
    // entirely. Any other value is merged key by key over them, so project(Json::object()) keeps
    // every default.
    if (status.is_null()) s = nullptr;
    else s.update(status);
    // review defaults to null, which the cases use for a branch without an open request.
    return {{"id", "ana/web"}, {"name", "web"}, {"owner", "ana"}, {"repo", "web"},
            {"path", "/home/ana/web"}, {"status", s}, {"review", review}};
}

TEST_F(PageModulesTest, HelpItemsFollowTheProjectState) {
    // A working branch off the default. on_branch layers a case's keys over it, and project() then
    // layers that result over the defaults.
    const Json working = {{"onDefault", false}, {"branch", "informe"}};
    // Copies working before merging, so no call changes it for later cases.
    auto on_branch = [&](Json extra) {
        Json s = working;
        s.update(extra);
        return s;
    };
    // An open request with 1 of the 2 required approvals. ready raises approvals to 2, and
    // unmergeable then clears mergeable, so each differs from the previous one in a single field.
    const Json waiting = {{"number", 3}, {"state", "open"}, {"mergeable", true}, {"changesRequested", false},
                          {"approvals", 1}, {"required", 2}, {"canMerge", true}};
    Json ready = waiting;
    ready["approvals"] = 2;
    Json unmergeable = ready;
    // In the cases below, having every approval while mergeable is false still gives the waiting
    // item, not the merge item.
    unmergeable["mergeable"] = false;
    // One action has an empty description and the other is marked danger. The expected items show
    // the empty description replaced by a "Lanza «name»." text, and the danger flag turning into
    // the danger style.
    const Json actions = Json::array({
        {{"file", "desplegar.yml"}, {"name", "Desplegar"}, {"description", ""}, {"danger", false}},
        {{"file", "borrar.yml"}, {"name", "Eliminar entorno"}, {"description", "Borra el entorno."}, {"danger", true}},
    });
    // conflict says whether a failed conflict outcome is stored for this project before helpItems
    // runs.
    struct Case {
        const char* what;
        Json p;
        bool conflict;
        Json actions;  // null: still being read
        // Each item as [title, text, label, act or "launch", style].
        Json items;
    };
    const std::string sec = "secondary";
    // Trailing item for the cases on a working branch that end with a branch item; create takes
    // its place for the cases on the default branch.
    const Json versions = {"Volver a la principal o cambiar de versión de trabajo",
                           "Cambia a la versión principal o a otra versión de trabajo. Para cambiar no puede haber "
                           "cambios sin subir.",
                           "Versiones de trabajo", "branches", sec};
    const Json create = {"Crear una versión de trabajo",
                         "Haz cambios aparte, sin tocar la principal, y solicita que los revisen antes de integrarlos.",
                         "Versiones de trabajo", "branches", sec};
    // Counts in the texts come straight from the status. For example, changes 2 and ahead 1 read
    // "2 archivos modificados y 1 cambio guardado", and baseBehind 3 reads "3 novedades". An
    // unpublished branch adds its own clause to the upload text. A status with nothing to count
    // falls back to the generic "Tienes cambios" sentence.
    const std::vector<Case> cases = {
        {"no status", project(nullptr), true, Json::array(),
         Json::array({{"Comprobando el proyecto",
                       "Nimbrel está mirando el estado del proyecto. Vuelve a abrir esta ayuda en unos segundos.",
                       "", "", ""}})},
        {"grey with a conflict outcome", project(on_branch({{"light", "gris"}})), true, Json::array(),
         Json::array({{"Resolver los cambios que chocan",
                       "Algunos archivos se han cambiado en los dos lados. Mira qué choca y elige, archivo por "
                       "archivo, con qué versión te quedas; después se sube el resultado.",
                       "Ver y resolver", "resolve-conflicts", "primary"},
                      {"Reintentar",
                       "No hay conexión con el servidor o no se encuentra la carpeta del proyecto. Comprueba tu "
                       "conexión y vuelve a intentarlo.",
                       "Reintentar", "refresh-all", "primary"}})},
        {"yellow with changed files, a saved change and an unpublished working version",
         project(on_branch({{"light", "amarillo"}, {"changes", 2}, {"ahead", 1}, {"published", false}})), false,
         Json::array(),
         Json::array({{"Subir al servidor",
                       "Tienes 2 archivos modificados y 1 cambio guardado sin subir y una versión de trabajo que "
                       "aún no está en el servidor en tu equipo. Súbelos para que queden guardados en el servidor y "
                       "el resto del equipo los vea.",
                       "Subir al servidor", "start-save", "primary"},
                      versions})},
        {"yellow with nothing to name", project({{"light", "amarillo"}}), false, Json::array(),
         Json::array({{"Subir al servidor",
                       "Tienes cambios en tu equipo. Súbelos para que queden guardados en el servidor y el resto "
                       "del equipo los vea.",
                       "Subir al servidor", "start-save", "primary"},
                      create})},
        {"blue with one news", project({{"light", "azul"}, {"behind", 1}}), false, Json::array(),
         Json::array({{"Descargar del servidor",
                       "El servidor tiene 1 novedad que aún no tienes en tu equipo. Descárgalas para trabajar con lo "
                       "último.",
                       "Descargar del servidor", "update", "primary"},
                      create})},
        {"a review waiting for one more approval", project(on_branch({{"baseAhead", 2}}), waiting), false,
         Json::array(),
         Json::array({{"Esperar la revisión",
                       "La solicitud de revisión está en marcha (1 de 2 aprobaciones). Te avisaremos cuando esté "
                       "aprobada.",
                       "Ver la solicitud", "open-own-review", "primary"},
                      versions})},
        {"a review with all approvals that cannot be merged yet", project(on_branch({{"baseAhead", 2}}), unmergeable),
         false, Json::array(),
         Json::array({{"Esperar la revisión",
                       "La solicitud de revisión está en marcha (2 de 2 aprobaciones). Te avisaremos cuando esté "
                       "aprobada.",
                       "Ver la solicitud", "open-own-review", "primary"},
                      versions})},
        {"a ready review", project(on_branch({{"baseAhead", 2}}), ready), false, Json::array(),
         Json::array({{"Integrar en la principal",
                       "La solicitud de revisión está aprobada. Al integrarla, los cambios pasan a la versión "
                       "principal y esta versión de trabajo se borra.",
                       "Integrar", "merge-review", "primary"},
                      versions})},
        {"a working version without changes whose default branch moved on",
         project(on_branch({{"baseBehind", 3}})), false, Json::array(),
         Json::array({{"Hacer cambios",
                       "«informe» aún no tiene cambios respecto a la principal. Trabaja en la carpeta del proyecto "
                       "y, cuando termines, súbelos al servidor.",
                       "Abrir carpeta", "open-folder", "primary"},
                      {"Traer novedades de la principal",
                       "La principal tiene 3 novedades que no están en «informe». Tráelas para trabajar sobre lo "
                       "último.",
                       "Traer novedades", "bring-base", "primary"},
                      versions})},
        {"a working version with one change and no review", project(on_branch({{"baseAhead", 1}})), false,
         Json::array(),
         Json::array({{"Solicitar revisión",
                       "Esta versión de trabajo tiene 1 cambio que no están en la principal. Pide que los revisen "
                       "para integrarlos.",
                       "Solicitar revisión", "request-review", "primary"},
                      versions})},
        {"two changes after the published version", project({{"sinceVersion", 2}}), false, Json::array(),
         Json::array({{"Publicar una nueva versión",
                       "Hay 2 cambios desde la versión v1.0.0. Publica una nueva versión para poder lanzar acciones "
                       "(actualizar, eliminar…) con ellos.",
                       "Publicar nueva versión", "publish", "primary"},
                      create})},
        {"no published version", project({{"version", ""}}), false, Json::array(),
         Json::array({{"Publicar una nueva versión",
                       "Aún no hay ninguna versión publicada. Publica la primera para poder lanzar acciones "
                       "(actualizar, eliminar…).",
                       "Publicar nueva versión", "publish", "primary"},
                      create})},
        {"at the published version, actions still being read", project(Json::object()), false, nullptr,
         Json::array({{"Acciones", "Cargando las acciones del proyecto…", "", "", "loading"}, create})},
        {"at the published version without actions", project(Json::object()), false, Json::array(),
         Json::array({{"Acciones", "Estás en la versión v1.0.0, pero este proyecto no tiene acciones.", "", "", ""},
                      create})},
        {"at the published version with two actions", project(Json::object()), false, actions,
         Json::array({{"Desplegar", "Lanza «Desplegar». Se lanza sobre la versión v1.0.0.", "Lanzar", "launch",
                       "primary"},
                      {"Eliminar entorno", "Borra el entorno. Se lanza sobre la versión v1.0.0.", "Lanzar", "launch",
                       "danger"},
                      create})},
    };
    // Both modules are imported into the same page so that help.js can see the conflict map filled
    // through ground.js. The resolve item appears only in the case that stores a conflict.
    // Clearing the map first keeps one case's conflict from reaching the next.
    for (const auto& c : cases) {
        // Each item is reduced to five strings. An item carrying an action reports "launch"
        // instead of its act. The style is chosen in the order loading, danger, secondary, then
        // "primary" for any other labelled item, otherwise empty. A failed import answers an
        // "error:" string, which fails the comparison with the message shown.
        const Json got = run_async(
            "Promise.all([import('./ground.js'), import('./help.js')]).then(([ground, help]) => {"
            "  const [p, conflict, actions] = arguments;"
            "  ground.state.conflicts.clear();"
            "  if (conflict) ground.state.conflicts.set(p.id, {ok: false, message: 'choca', conflicts: ['a']});"
            "  done(help.helpItems(p, actions).map((i) => [i.title, i.text, i.label || '',"
            "    i.action ? 'launch' : i.act || '',"
            "    i.loading ? 'loading' : i.danger ? 'danger' : i.secondary ? 'secondary' : i.label ? 'primary' : '']));"
            "}, (e) => done('error: ' + e));",
            Json::array({c.p, c.conflict, c.actions}));
        EXPECT_EQ(got, c.items) << c.what;
    }
}

// A request's detail as review_detail answers it.
Json detail(const Json& pull, const Json& extra) {
    // Builds an open, mergeable request from another author with no reviews. pull's keys override
    // the request and extra's override the outer answer, so each block states only what differs.
    Json p = {{"number", 3},       {"title", "Informe trimestral"}, {"body", ""},     {"author", {{"login", "bea"}, {"fullName", "Bea Ruiz"}}},
              {"head", "informe"}, {"base", "main"},                {"state", "open"}, {"merged", false},
              {"mergeable", true}, {"created", "2026-03-01T10:00:00Z"}, {"requested", Json::array()}};
    p.update(pull);
    // By default there are 0 of 1 approvals, no change requests, merging is allowed, the viewer is
    // not the author, and the diff is empty and not cut.
    Json d = {{"pull", p},          {"reviews", Json::array()}, {"approvals", 0},    {"required", 1},
              {"changesRequested", false}, {"canMerge", true}, {"isAuthor", false}, {"diff", ""},
              {"diffTruncated", false}};
    d.update(extra);
    return d;
}

// Builds a diff of new files named f0.txt, f1.txt and so on, each with a hunk header. The first
// file's header plus its added lines come to rows_in_first rows, and every later file has one
// added line. For example, files_diff(1, 1600) gives one file with 1,599 additions.
std::string files_diff(int files, int rows_in_first) {
    std::string out;
    for (int f = 0; f < files; ++f) {
        const std::string name = "f" + std::to_string(f) + ".txt";
        out += "diff --git a/" + name + " b/" + name + "\n@@ -0,0 +1 @@\n";
        // A rows_in_first of 1 or less leaves the first file with only its header, since the loop
        // runs zero times for a count of 0 or below.
        const int rows = f == 0 ? rows_in_first - 1 : 1;
        for (int i = 0; i < rows; ++i) out += "+línea\n";
    }
    return out;
}

// Each block draws one request through the page's own render and checks what a reader sees: the
// status chips, the opinions, the decision area, the comment box, the files heading, the notes and
// which file blocks start open.
TEST_F(PageModulesTest, ReviewDetailDrawsStateDecisionAndFiles) {
    // Shows `detail` as the request ana/web #3 and answers what a person sees of it.
    auto show = [&](const Json& d) {
        // Signs in a user, switches the view to the detail, stores the data as request #3 and then
        // calls render. After that it collects trimmed texts by selector. rows counts every .ln
        // element in the page, and open reports each file block's open flag.
        return with_module(
            "ground.js",
            "m.state.session = {username: 'ana', fullName: 'Ana Pérez'};"
            "m.state.view = 'detail';"
            "m.state.detail = {owner: 'ana', repo: 'web', number: 3, data: arguments[0], comment: ''};"
            "m.render();"
            "const all = (css) => Array.from(document.querySelectorAll(css)).map((e) => e.textContent.trim());"
            "const blocks = Array.from(document.querySelectorAll('details.file'));"
            "done({chips: all('.detail-head .chips'), head: all('.detail-head p'), opinions: all('.opinions > li'),"
            "  decision: all('.decision button, .decision p'), comment: !!document.getElementById('review-comment'),"
            "  heading: all('.detail h2.section-title'), notes: all('.detail > p.muted.small, details.file p.pad'),"
            "  open: blocks.map((b) => b.open), rows: document.querySelectorAll('.ln').length,"
            "  counts: all('details.file summary .adds, details.file summary .dels')});",
            Json::array({d}));
    };

    {
        // Requested reviewers appear by full name when they have one, otherwise by login. Among
        // the opinions, a dismissed approval still shows and the pending one is left out. A
        // comment without a body shows only its verb. A viewer who is not the author gets both
        // decision buttons and the comment box.
        SCOPED_TRACE("open, asked of others, with opinions of every kind");
        const Json reviews = Json::array({
            {{"user", {{"login", "luis"}, {"fullName", ""}}}, {"state", "APPROVED"}, {"body", ""}, {"submitted", "x"}, {"dismissed", true}, {"stale", false}},
            {{"user", {{"login", "eva"}, {"fullName", "Eva"}}}, {"state", "REQUEST_CHANGES"}, {"body", "Falta el total"}, {"submitted", ""}, {"dismissed", false}, {"stale", false}},
            {{"user", {{"login", "eva"}, {"fullName", "Eva"}}}, {"state", "PENDING"}, {"body", "no"}, {"submitted", ""}, {"dismissed", false}, {"stale", false}},
            {{"user", {{"login", "eva"}, {"fullName", "Eva"}}}, {"state", "COMMENT"}, {"body", ""}, {"submitted", ""}, {"dismissed", false}, {"stale", false}},
        });
        const Json got = show(detail({{"requested", Json::array({{{"login", "luis"}, {"fullName", ""}}, {{"login", "eva"}, {"fullName", "Eva"}}})}},
                                     {{"reviews", reviews}, {"changesRequested", true}, {"diff", files_diff(6, 2)}}));
        EXPECT_EQ(got["chips"], Json::array({"Piden cambios Revisores: luis, Eva"}));
        EXPECT_EQ(got["opinions"], Json::array({"Aprobó luis", "Pidió cambios Eva Falta el total", "Comentó Eva"}));
        EXPECT_EQ(got["decision"], Json::array({"Pedir cambios", "Aprobar"}));
        EXPECT_TRUE(got["comment"].get<bool>());
        EXPECT_EQ(got["heading"], Json::array({"6 archivos cambiados"}));
        // Six files of two rows each all start open.
        EXPECT_EQ(got["open"], Json::array({true, true, true, true, true, true}));
    }
    {
        SCOPED_TRACE("the author's request, approved but not mergeable, with seven files");
        // The author gets neither decision buttons nor the comment box. With 1 of 1 approvals but
        // mergeable false, the chip still reads as under review and the author is told to wait.
        const Json got = show(detail({{"mergeable", false}}, {{"isAuthor", true}, {"approvals", 1}, {"diff", files_diff(7, 2)}}));
        EXPECT_EQ(got["chips"], Json::array({"En revisión · 1/1 aprobaciones"}));
        EXPECT_EQ(got["decision"], Json::array({"Esperando a los revisores."}));
        EXPECT_FALSE(got["comment"].get<bool>());
        // Seven files of the same size all start closed, against six open above, so here the file
        // count alone switches the blocks.
        EXPECT_EQ(got["open"], Json::array({false, false, false, false, false, false, false}));
    }
    {
        SCOPED_TRACE("the author's ready request");
        // The same approvals with mergeable left true turn the chip to approved and offer the
        // merge. A single file makes the heading singular.
        const Json got = show(detail(Json::object(), {{"isAuthor", true}, {"approvals", 1}, {"diff", files_diff(1, 2)}}));
        EXPECT_EQ(got["chips"], Json::array({"Aprobada"}));
        EXPECT_EQ(got["decision"], Json::array({"Integrar en la principal"}));
        EXPECT_EQ(got["heading"], Json::array({"1 archivo cambiado"}));
    }
    {
        SCOPED_TRACE("merged, with a file of 1,600 rows in a diff cut by size");
        // The merged flag gives the merged chip and an empty decision area. Of the file's 1,600
        // rows (header plus 1,599 additions), only 1,500 .ln rows are drawn and a note counts the
        // other 100. diffTruncated adds the separate note that only part of the changes is shown.
        const Json got = show(detail({{"merged", true}, {"state", "closed"}},
                                     {{"required", 0}, {"diff", files_diff(1, 1600)}, {"diffTruncated", true}}));
        EXPECT_EQ(got["chips"], Json::array({"Integrada"}));
        EXPECT_EQ(got["decision"], Json::array());
        EXPECT_EQ(got["rows"], 1500);
        EXPECT_EQ(got["notes"], Json::array({"Los cambios son muy grandes: se muestra solo una parte.", "… y 100 líneas más."}));
        // The summary still counts all 1,599 additions. The removal count uses the minus sign
        // U+2212, not a hyphen.
        EXPECT_EQ(got["counts"], Json::array({"+1599", "\u22120"}));
    }
    {
        SCOPED_TRACE("closed without merging, binary and moved files");
        // A closed request that was not merged gets the closed chip. A binary file shows the
        // cannot-display note and a rename without content shows the no-changes note. Both still
        // show +0 and −0 in their summaries.
        const Json got = show(detail({{"state", "closed"}}, {{"diff", "diff --git a/a.png b/a.png\nBinary files a/a.png and b/a.png differ\n"
                                                                       "diff --git a/x b/x\nrename from x\nrename to y\n"}}));
        EXPECT_EQ(got["chips"], Json::array({"Cerrada"}));
        EXPECT_EQ(got["notes"], Json::array({"Archivo binario: no se puede mostrar.", "Sin cambios de contenido."}));
        EXPECT_EQ(got["counts"], Json::array({"+0", "\u22120", "+0", "\u22120"}));
    }
    {
        SCOPED_TRACE("asking for changes with a blank comment sends nothing");
        // A comment of only spaces counts as blank. Asking for changes then shows a toast, puts
        // focus back on the comment box and leaves the approve button enabled.
        show(detail(Json::object(), Json::object()));
        type("#review-comment", "   ");
        click("[data-act=review-changes]");
        EXPECT_TRUE(wait_toast("Explica qué cambios hacen falta en el comentario."));
        EXPECT_EQ(run_script("return document.activeElement.id"), "review-comment");
        EXPECT_EQ(run_script("return document.querySelector('[data-act=review-approve]').disabled"), false);
    }
}

}  // namespace
}  // namespace nimbrel::test
