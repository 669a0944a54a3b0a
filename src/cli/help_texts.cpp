/*
 * Holds the console manual and the per-command help texts as string_view constants pointing at
 * literals with static storage. cli_manual returns the whole manual, and command_help looks up a
 * lower-cased word in kHelpWords, returning its text or nothing. print_help in frame.cpp uses
 * both: the manual when no word follows the help word, the matching text when one does, and a
 * notice plus the manual otherwise. Several words share one text, so every alias and every related
 * command gets the same page. The individual texts end without a line feed because print_help adds
 * one after them, while the manual ends with its own.
 */
#include "cli/help_texts.h"

#include <array>
#include <utility>

namespace nimbrel {

namespace {

// One literal per line, so the columns line up here as they do on screen.
constexpr std::string_view kManual =
    "Nimbrel — manual de la consola\n"
    "\n"
    "Uso:  nimbrel <orden> [opciones]\n"
    "\n"
    "Las órdenes actúan sobre el proyecto de la carpeta en la que estás. Desde otra carpeta, indícalo con\n"
    "--proyecto <nombre> (o -p <nombre>). Si solo tienes un proyecto, se usa ese.\n"
    "Usan la misma sesión que la ventana: conéctate primero en Nimbrel.\n"
    "\n"
    "PROYECTOS\n"
    "  proyectos                       Lista tus proyectos con su estado (consulta el servidor).\n"
    "  estado                          Estado del proyecto y qué puedes hacer ahora.\n"
    "  abrir                           Abre la ventana de Nimbrel.\n"
    "\n"
    "DÍA A DÍA\n"
    "  descargar                       Descarga las novedades del servidor.        (también: descarga)\n"
    "  subir [-m \"qué has cambiado\"]   Sube tus cambios al servidor.               (también: cargar, carga)\n"
    "\n"
    "VERSIONES DE TRABAJO\n"
    "  versiones-trabajo               Lista las versiones de trabajo.\n"
    "  crear <nombre>                  Crea una versión de trabajo desde la principal.\n"
    "  cambiar <nombre>                Cambia a otra versión de trabajo («principal» para volver).\n"
    "  eliminar <nombre> [--si]        La borra de tu equipo y del servidor.\n"
    "  traer-novedades                 Trae a tu versión de trabajo las novedades de la principal.\n"
    "\n"
    "CAMBIOS QUE CHOCAN\n"
    "  conflictos                      Muestra qué archivos chocan y qué tiene cada lado.\n"
    "  resolver --mio | --servidor     Se queda con una versión entera de todos los archivos y lo sube.\n"
    "  resolver <archivo>=mio|servidor Elige archivo a archivo.\n"
    "\n"
    "REVISIONES\n"
    "  solicitar-revision [--revisor <usuario>]… [--titulo \"…\"] [--descripcion \"…\"]\n"
    "                                  Pide que revisen tu versión de trabajo.\n"
    "  revisiones                      Solicitudes pendientes de tu aprobación y las tuyas.\n"
    "  aprobar <proyecto>#<n> [-m \"…\"] Aprueba (e integra si ya tiene todas las aprobaciones).\n"
    "  pedir-cambios <proyecto>#<n> -m \"…\"\n"
    "                                  Pide cambios al autor, con un comentario.\n"
    "  integrar [<proyecto>#<n>]       Integra una solicitud aprobada (sin número: la tuya actual).\n"
    "\n"
    "VERSIONES PUBLICADAS\n"
    "  versiones                       Lista las versiones publicadas.\n"
    "  publicar --correccion | --mejora | --importante | --version vX.Y.Z  [--notas \"…\"]\n"
    "                                  Publica una versión desde la principal.\n"
    "\n"
    "ACCIONES\n"
    "  acciones                        Lista las acciones, qué hace cada una y sus campos.\n"
    "  lanzar \"<acción>\" [--campo=valor]… [--seguir] [--si]\n"
    "                                  Lanza una acción sobre la versión publicada actual.\n"
    "  ejecuciones                     Últimas ejecuciones y su resultado.\n"
    "\n"
    "OTRAS\n"
    "  ayuda [orden]                   Este manual, o la ayuda de una orden.\n"
    "  version                         Versión de Nimbrel.\n"
    "\n"
    "Ejemplos:\n"
    "  nimbrel subir -m \"Corrijo los precios\"\n"
    "  nimbrel -p web descargar\n"
    "  nimbrel crear mejora-informes\n"
    "  nimbrel solicitar-revision --revisor ana --titulo \"Nuevos informes\"\n"
    "  nimbrel aprobar web#12\n"
    "  nimbrel publicar --mejora --notas \"Informes mensuales\"\n"
    "  nimbrel lanzar \"Actualizar\" --dry_run=true --seguir\n";

// Selected by proyectos, lista and abrir. abrir has no command of its own in kSubcommands, but it
// gets this page because it is answered by run_cli directly.
constexpr std::string_view kProyectosHelp =
    "nimbrel proyectos   Lista tus proyectos con su estado.\n"
    "nimbrel abrir       Abre la ventana de Nimbrel (para añadir proyectos, iniciar sesión…).";

// Selected by estado and comprobar. The page describes the default of showing every project when
// run outside any project folder without --proyecto.
constexpr std::string_view kEstadoHelp =
    "nimbrel estado [--proyecto <nombre>]\n"
    "\n"
    "Consulta el servidor y muestra el estado del proyecto (al día, cambios sin subir, novedades…),\n"
    "dónde estás (principal o versión de trabajo, versión publicada) y las órdenes que puedes usar ahora.\n"
    "Fuera de la carpeta de un proyecto y sin --proyecto, muestra todos.";

// Selected by descargar, descarga and bajar, the same three words that kSubcommands maps to
// cmd_descargar.
constexpr std::string_view kDescargarHelp =
    "nimbrel descargar\n"
    "\n"
    "Trae las novedades del servidor a tu carpeta. Tus cambios sin subir se respetan; si chocan con\n"
    "las novedades, no se cambia nada y te dice qué archivos chocan.";

// Selected by subir, cargar and carga. It is the only page describing the default commit message
// used when -m is absent.
constexpr std::string_view kSubirHelp =
    "nimbrel subir [-m \"mensaje\"]\n"
    "\n"
    "Guarda todos tus cambios del proyecto y los sube al servidor. Si el servidor tiene novedades,\n"
    "las junta antes. Si algún archivo choca, no sube nada y te dice cuáles (mira «nimbrel conflictos»).\n"
    "Sin -m se usa «Cambios del <fecha>».";

// One page covers the listing and the crear, cambiar and eliminar commands. Its words are
// versiones-trabajo, trabajo, crear, cambiar and eliminar, and the columns are aligned with spaces
// for a monospaced terminal.
constexpr std::string_view kVersionesTrabajoHelp =
    "Versiones de trabajo: cambios aparte, sin tocar la principal, hasta que se revisan e integran.\n"
    "\n"
    "  nimbrel versiones-trabajo     Lista (con los cambios sin integrar de cada una)\n"
    "  nimbrel crear <nombre>        Nueva desde la principal; tus cambios sin subir pasan a ella\n"
    "  nimbrel cambiar <nombre>      Cambia (no puede haber cambios sin subir); «principal» para volver\n"
    "  nimbrel eliminar <nombre>     Borra de tu equipo y del servidor (pide confirmación; --si para no preguntar)";

// Selected by traer-novedades and its alias novedades.
constexpr std::string_view kTraerNovedadesHelp =
    "nimbrel traer-novedades\n"
    "\n"
    "En una versión de trabajo, trae las novedades que se han integrado en la principal desde que la\n"
    "creaste. Si chocan, no cambia nada y te dice qué archivos chocan.";

// Selected by conflictos and resolver. It holds the multibyte arrows ◀ and ▶, which count as one
// column each when printed.
constexpr std::string_view kConflictosHelp =
    "nimbrel conflictos\n"
    "  Muestra los archivos que chocan y las líneas de cada lado (◀ lo tuyo, ▶ lo del servidor o la principal).\n"
    "\n"
    "nimbrel resolver --mio | --servidor\n"
    "nimbrel resolver <archivo>=mio <otro>=servidor\n"
    "  Junta los cambios quedándote, en cada archivo, con una de las dos versiones enteras, y lo sube.";

// Selected by solicitar-revision and its alias revision. The repeated --revisor option matches
// parse_args appending each value to the same list.
constexpr std::string_view kSolicitarRevisionHelp =
    "nimbrel solicitar-revision [--revisor <usuario>]… [--titulo \"…\"] [--descripcion \"…\"]\n"
    "\n"
    "Desde una versión de trabajo con cambios subidos. Si el proyecto exige aprobaciones, indica al\n"
    "menos tantos revisores como exige (si faltan, te dice quién puede revisar). Si no exige revisión,\n"
    "se integra directamente.";

// One page for the review commands: revisiones, aprobar, pedir-cambios and integrar. It explains
// both reference forms, name#n and owner/name#n.
constexpr std::string_view kRevisionesHelp =
    "nimbrel revisiones                           Lo que tienes pendiente de aprobar y tus solicitudes\n"
    "nimbrel aprobar <proyecto>#<n> [-m \"…\"]        Aprueba; si ya tiene todas las aprobaciones, se integra\n"
    "nimbrel pedir-cambios <proyecto>#<n> -m \"…\"   Pide cambios al autor (comentario obligatorio)\n"
    "nimbrel integrar [<proyecto>#<n>]            Integra una solicitud aprobada; sin número, la de tu\n"
    "                                               versión de trabajo actual (y vuelves a la principal)\n"
    "\n"
    "<proyecto> puede ser el nombre (web) o propietario/nombre (Desarrollo/web). Dentro de la carpeta del\n"
    "proyecto basta con el número.";

// Selected by versiones and publicar. Its options match the flags and value options cmd_publicar
// reads.
constexpr std::string_view kVersionesHelp =
    "nimbrel versiones\n"
    "  Lista las versiones publicadas.\n"
    "\n"
    "nimbrel publicar --correccion | --mejora | --importante | --version vX.Y.Z [--notas \"…\"]\n"
    "  Publica el estado actual de la principal como una versión nueva. Sin opciones, te propone el\n"
    "  número según la última versión. Tiene que estar al día y en la principal.";

// Selected by acciones, lanzar and ejecuciones, so a single page covers listing, launching and
// following runs.
constexpr std::string_view kAccionesHelp =
    "nimbrel acciones\n"
    "  Lista las acciones del proyecto, qué hace cada una y sus campos.\n"
    "\n"
    "nimbrel lanzar \"<acción>\" [--campo=valor]… [--seguir] [--si]\n"
    "  Lanza la acción sobre la versión publicada en la que está la principal (si hay cambios sin\n"
    "  publicar, primero hay que publicar). Los campos de versión se rellenan solos. --seguir sigue la\n"
    "  ejecución hasta que termina; --si no pregunta en las acciones delicadas.\n"
    "\n"
    "nimbrel ejecuciones\n"
    "  Últimas ejecuciones y su resultado.";
// Every word the dispatcher accepts, and "abrir", selects a help text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kHelpWords{{
    {"proyectos", kProyectosHelp},
    {"lista", kProyectosHelp},
    {"abrir", kProyectosHelp},
    {"estado", kEstadoHelp},
    {"comprobar", kEstadoHelp},
    {"descargar", kDescargarHelp},
    {"descarga", kDescargarHelp},
    {"bajar", kDescargarHelp},
    {"subir", kSubirHelp},
    {"cargar", kSubirHelp},
    {"carga", kSubirHelp},
    {"versiones-trabajo", kVersionesTrabajoHelp},
    {"trabajo", kVersionesTrabajoHelp},
    {"crear", kVersionesTrabajoHelp},
    {"cambiar", kVersionesTrabajoHelp},
    {"eliminar", kVersionesTrabajoHelp},
    {"traer-novedades", kTraerNovedadesHelp},
    {"novedades", kTraerNovedadesHelp},
    {"conflictos", kConflictosHelp},
    {"resolver", kConflictosHelp},
    {"solicitar-revision", kSolicitarRevisionHelp},
    {"revision", kSolicitarRevisionHelp},
    {"revisiones", kRevisionesHelp},
    {"aprobar", kRevisionesHelp},
    {"pedir-cambios", kRevisionesHelp},
    {"integrar", kRevisionesHelp},
    {"versiones", kVersionesHelp},
    {"publicar", kVersionesHelp},
    {"acciones", kAccionesHelp},
    {"lanzar", kAccionesHelp},
    {"ejecuciones", kAccionesHelp},
}};

}  // namespace

// Returns a view of a string literal, which stays valid for the whole run of the program.
std::string_view cli_manual() { return kManual; }

// Linear search over the 31 pairs with an exact comparison, so the caller must lower-case first,
// as print_help does with to_lower. "ayuda" itself has no entry, so "nimbrel ayuda ayuda" falls
// back to the notice and the manual.
std::optional<std::string_view> command_help(std::string_view lowered_word) {
    for (const auto& [word, text] : kHelpWords) {
        if (word == lowered_word) return text;
    }
    // An unmatched word yields nullopt rather than an empty text, which lets print_help tell the
    // two apart.
    return std::nullopt;
}

}  // namespace nimbrel
