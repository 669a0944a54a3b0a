// The manual and the command help texts, byte for byte, as the program prints
// them without any store, sign-in or project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/help_texts.h"
#include "cli_harness.h"

namespace nimbrel::test {
namespace {

// The raw literal closes right after the last example's line feed, so the expected manual ends in
// exactly one '\n'; it is compared whole against stdout here and again after the unknown-word
// notice below.
const std::string kManual = R"TXT(Nimbrel — manual de la consola

Uso:  nimbrel <orden> [opciones]

Las órdenes actúan sobre el proyecto de la carpeta en la que estás. Desde otra carpeta, indícalo con
--proyecto <nombre> (o -p <nombre>). Si solo tienes un proyecto, se usa ese.
Usan la misma sesión que la ventana: conéctate primero en Nimbrel.

PROYECTOS
  proyectos                       Lista tus proyectos con su estado (consulta el servidor).
  estado                          Estado del proyecto y qué puedes hacer ahora.
  abrir                           Abre la ventana de Nimbrel.

DÍA A DÍA
  descargar                       Descarga las novedades del servidor.        (también: descarga)
  subir [-m "qué has cambiado"]   Sube tus cambios al servidor.               (también: cargar, carga)

VERSIONES DE TRABAJO
  versiones-trabajo               Lista las versiones de trabajo.
  crear <nombre>                  Crea una versión de trabajo desde la principal.
  cambiar <nombre>                Cambia a otra versión de trabajo («principal» para volver).
  eliminar <nombre> [--si]        La borra de tu equipo y del servidor.
  traer-novedades                 Trae a tu versión de trabajo las novedades de la principal.

CAMBIOS QUE CHOCAN
  conflictos                      Muestra qué archivos chocan y qué tiene cada lado.
  resolver --mio | --servidor     Se queda con una versión entera de todos los archivos y lo sube.
  resolver <archivo>=mio|servidor Elige archivo a archivo.

REVISIONES
  solicitar-revision [--revisor <usuario>]… [--titulo "…"] [--descripcion "…"]
                                  Pide que revisen tu versión de trabajo.
  revisiones                      Solicitudes pendientes de tu aprobación y las tuyas.
  aprobar <proyecto>#<n> [-m "…"] Aprueba (e integra si ya tiene todas las aprobaciones).
  pedir-cambios <proyecto>#<n> -m "…"
                                  Pide cambios al autor, con un comentario.
  integrar [<proyecto>#<n>]       Integra una solicitud aprobada (sin número: la tuya actual).

VERSIONES PUBLICADAS
  versiones                       Lista las versiones publicadas.
  publicar --correccion | --mejora | --importante | --version vX.Y.Z  [--notas "…"]
                                  Publica una versión desde la principal.

ACCIONES
  acciones                        Lista las acciones, qué hace cada una y sus campos.
  lanzar "<acción>" [--campo=valor]… [--seguir] [--si]
                                  Lanza una acción sobre la versión publicada actual.
  ejecuciones                     Últimas ejecuciones y su resultado.

OTRAS
  ayuda [orden]                   Este manual, o la ayuda de una orden.
  version                         Versión de Nimbrel.

Ejemplos:
  nimbrel subir -m "Corrijo los precios"
  nimbrel -p web descargar
  nimbrel crear mejora-informes
  nimbrel solicitar-revision --revisor ana --titulo "Nuevos informes"
  nimbrel aprobar web#12
  nimbrel publicar --mejora --notas "Informes mensuales"
  nimbrel lanzar "Actualizar" --dry_run=true --seguir
)TXT";

// Help texts as printed (with the line feed run_cli adds).
const std::string kSubirHelp = R"TXT(nimbrel subir [-m "mensaje"]

Guarda todos tus cambios del proyecto y los sube al servidor. Si el servidor tiene novedades,
las junta antes. Si algún archivo choca, no sube nada y te dice cuáles (mira «nimbrel conflictos»).
Sin -m se usa «Cambios del <fecha>».
)TXT";
// One text serves several command words: the cases below expect it for both "abrir" and "lista".
const std::string kProyectosHelp = R"TXT(nimbrel proyectos   Lista tus proyectos con su estado.
nimbrel abrir       Abre la ventana de Nimbrel (para añadir proyectos, iniciar sesión…).
)TXT";
// The column padding is part of the text, so changing any command's width in the program breaks
// the byte comparison even when the words stay the same.
const std::string kRevisionesHelp = R"TXT(nimbrel revisiones                           Lo que tienes pendiente de aprobar y tus solicitudes
nimbrel aprobar <proyecto>#<n> [-m "…"]        Aprueba; si ya tiene todas las aprobaciones, se integra
nimbrel pedir-cambios <proyecto>#<n> -m "…"   Pide cambios al autor (comentario obligatorio)
nimbrel integrar [<proyecto>#<n>]            Integra una solicitud aprobada; sin número, la de tu
                                               versión de trabajo actual (y vuelves a la principal)

<proyecto> puede ser el nombre (web) o propietario/nombre (Desarrollo/web). Dentro de la carpeta del
proyecto basta con el número.
)TXT";
// Expected for "lanzar" and, through the "?" form, for "ejecuciones" alike.
const std::string kAccionesHelp = R"TXT(nimbrel acciones
  Lista las acciones del proyecto, qué hace cada una y sus campos.

nimbrel lanzar "<acción>" [--campo=valor]… [--seguir] [--si]
  Lanza la acción sobre la versión publicada en la que está la principal (si hay cambios sin
  publicar, primero hay que publicar). Los campos de versión se rellenan solos. --seguir sigue la
  ejecución hasta que termina; --si no pregunta en las acciones delicadas.

nimbrel ejecuciones
  Últimas ejecuciones y su resultado.
)TXT";
// Shared by "crear", "cambiar" and "eliminar"; the guillemets and accents are compared as UTF-8
// bytes.
const std::string kVersionesTrabajoHelp = R"TXT(Versiones de trabajo: cambios aparte, sin tocar la principal, hasta que se revisan e integran.

  nimbrel versiones-trabajo     Lista (con los cambios sin integrar de cada una)
  nimbrel crear <nombre>        Nueva desde la principal; tus cambios sin subir pasan a ella
  nimbrel cambiar <nombre>      Cambia (no puede haber cambios sin subir); «principal» para volver
  nimbrel eliminar <nombre>     Borra de tu equipo y del servidor (pide confirmación; --si para no preguntar)
)TXT";
// The triangle markers are multi-byte characters, so the expected output must keep the same
// encoding as the program's text.
const std::string kConflictosHelp = R"TXT(nimbrel conflictos
  Muestra los archivos que chocan y las líneas de cada lado (◀ lo tuyo, ▶ lo del servidor o la principal).

nimbrel resolver --mio | --servidor
nimbrel resolver <archivo>=mio <otro>=servidor
  Junta los cambios quedándote, en cada archivo, con una de las dos versiones enteras, y lo sube.
)TXT";

// Each case gives no command word: no arguments, a help word in any letter case, or only options
// and "--". Every one must succeed and print the manual, even "-p web", which names a project.
TEST(CliHelp, ManualForEveryHelpFormWithoutWord) {
    // The environment object lives across the whole loop so the final check looks for the store
    // under the same data folder.
    TempEnv env;
    const std::vector<std::vector<std::string>> cases = {
        {}, {"ayuda"}, {"AYUDA"}, {"help"}, {"?"}, {"/?"}, {"-h"}, {"--help"}, {"-p", "web"}, {"--"}, {"--si"},
    };
    for (const auto& args : cases) {
        // Prints the argument vector with any failure, so it is clear which of the eleven forms
        // broke.
        SCOPED_TRACE(::testing::PrintToString(args));
        // A bare run passes no extra environment and no working folder, so nothing can come from a
        // project around the program.
        const auto r = run_cli_bare(args);
        expect_success(r);
        // Exact equality: one extra or missing byte, including the final line feed, fails the
        // case.
        EXPECT_EQ(r.out, kManual);
    }
    // Nothing was loaded: no store was created.
    EXPECT_FALSE(std::filesystem::exists(env.nimbrel_data() / "nimbrel.db"));
}

// Checks the manual text in memory through cli_manual(), with no process started.
TEST(CliHelp, ManualEndsWithExactlyOneLineFeed) {
    const std::string manual(cli_manual());
    // This assertion stops the test before manual[size - 2] is read on a text shorter than two
    // bytes.
    ASSERT_GE(manual.size(), 2u);
    EXPECT_EQ(manual.back(), '\n');
    // A second-to-last byte other than '\n' means the manual does not end in a blank line.
    EXPECT_NE(manual[manual.size() - 2], '\n');
    // 61 is the number of lines in kManual, each ending in a line feed; adding or removing a
    // manual line means changing this count.
    EXPECT_EQ(std::count(manual.begin(), manual.end(), '\n'), 61);
}

// Help words and command words match in any letter case, and aliases lead to the same text. Words
// after the command, as in "--help subir y mas", are ignored.
TEST(CliHelp, CommandHelpTextsByteForByte) {
    TempEnv env;
    // The pointer lets several cases compare against one shared constant without copying it.
    struct Case {
        std::vector<std::string> args;
        const std::string* text;
    };
    // Both "carga" and "cargar" are expected to show the same help as "subir".
    const std::vector<Case> cases = {
        {{"ayuda", "subir"}, &kSubirHelp},
        {{"ayuda", "cargar"}, &kSubirHelp},
        {{"ayuda", "carga"}, &kSubirHelp},
        {{"Ayuda", "SUBIR"}, &kSubirHelp},
        {{"-h", "subir"}, &kSubirHelp},
        {{"--help", "subir", "y", "mas"}, &kSubirHelp},
        {{"ayuda", "abrir"}, &kProyectosHelp},
        {{"help", "lista"}, &kProyectosHelp},
        {{"ayuda", "crear"}, &kVersionesTrabajoHelp},
        {{"ayuda", "cambiar"}, &kVersionesTrabajoHelp},
        {{"ayuda", "eliminar"}, &kVersionesTrabajoHelp},
        {{"ayuda", "integrar"}, &kRevisionesHelp},
        {{"ayuda", "pedir-cambios"}, &kRevisionesHelp},
        {{"ayuda", "lanzar"}, &kAccionesHelp},
        {{"?", "ejecuciones"}, &kAccionesHelp},
        {{"ayuda", "resolver"}, &kConflictosHelp},
    };
    for (const auto& c : cases) {
        // Names the failing argument list in the test output.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run_cli_bare(c.args);
        // A help request must exit 0 with an empty stderr, as a normal command would.
        expect_success(r);
        EXPECT_EQ(r.out, *c.text);
    }
}

// Calls command_help directly, so every alias must resolve on its own, not only through the
// command dispatcher.
TEST(CliHelp, EveryCommandWordHasHelp) {
    for (const char* word :
         {"proyectos", "lista", "abrir", "estado", "comprobar", "descargar", "descarga", "bajar", "subir", "cargar",
          "carga", "traer-novedades", "novedades", "versiones-trabajo", "trabajo", "crear", "cambiar", "eliminar",
          "conflictos", "resolver", "solicitar-revision", "revision", "revisiones", "aprobar", "pedir-cambios",
          "integrar", "versiones", "publicar", "acciones", "ejecuciones", "lanzar"}) {
        // The word is streamed into the message so a failure names the one that lacks help.
        EXPECT_TRUE(command_help(word).has_value()) << word;
    }
    // None of these words has command help: the help word itself, "version", a plural variant, a
    // prefix of "subir" and the empty string. The lookup therefore matches whole words only.
    for (const char* word : {"ayuda", "version", "versiones-trabajos", "sub", ""}) {
        EXPECT_FALSE(command_help(word).has_value()) << word;
    }
}

// The notice repeats the word exactly as typed, then a blank line, then the full manual, and the
// exit code is still 0.
TEST(CliHelp, UnknownHelpWordNamesItAsTypedThenPrintsTheManual) {
    TempEnv env;
    // "Versiones-Trabajos" checks that the notice keeps the typed letter case, and "versión" that
    // an accented word is not taken as "version". "ayuda" checks that the help word asked about
    // itself is unknown.
    for (const std::string& word : std::vector<std::string>{"ayuda", "Versiones-Trabajos", "versión"}) {
        const auto r = run_cli_bare({"ayuda", word});
        expect_success(r);
        // The expected text starts with the notice, which ends in "\n\n", and the manual follows
        // directly after it.
        EXPECT_EQ(r.out, "No hay ayuda para «" + word + "».\n\n" + kManual);
    }
}

}  // namespace
}  // namespace nimbrel::test
