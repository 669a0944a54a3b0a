/*
 * Maps errno numbers to short Spanish phrases a user reads; the error_code overload routes generic
 * and system codes through the same table.
 */
#include "util/os_error.h"

#include <cerrno>

namespace nimbrel {

std::string os_error_words(int err) {
    switch (err) {
        // Running out of quota reads the same to the user as a full disk.
        case ENOSPC:
        case EDQUOT: return "no queda espacio en el disco";
        case EROFS: return "la carpeta es de solo lectura";
        case EACCES:
        case EPERM: return "no hay permiso de acceso";
        case ENOENT: return "no existe la carpeta o el archivo";
        case ENOTDIR: return "una parte de la ruta no es una carpeta";
        case EISDIR: return "hay una carpeta en lugar del archivo";
        case EEXIST: return "ya existe un archivo con ese nombre";
        case ETXTBSY:
        case EBUSY: return "el archivo está en uso";
        case ENAMETOOLONG: return "la ruta es demasiado larga";
        case EMFILE:
        case ENFILE: return "hay demasiados archivos abiertos";
        case ENOMEM: return "no queda memoria libre";
        case EIO: return "error de lectura o escritura en el disco";
        case ENOEXEC: return "el archivo no es un programa que se pueda ejecutar";
        // An unlisted number keeps its value, e.g. 9999 gives "error del sistema 9999".
        default: return "error del sistema " + std::to_string(err);
    }
}

std::string os_error_words(const std::error_code& ec) {
    // Only these two categories are taken as carrying errno numbers; a code of any other category
    // keeps its own message text.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_words(ec.value());
    return ec.message();
}

}  // namespace nimbrel
