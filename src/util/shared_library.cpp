/*
 * Wraps dlopen and dlsym, recording in error_ the first loader failure: either a failed open, or
 * the first symbol that was not found.
 */
#include "util/shared_library.h"

#include <dlfcn.h>

namespace nimbrel {

namespace {

std::string last_error(const char* fallback) {
    const char* text = dlerror();
    return text ? text : fallback;
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = last_error(soname);
}

void* SharedLibrary::find(const char* name) {
    if (!handle_) return nullptr;
    // Clears any stale loader error, so that dlerror after this dlsym reports only this lookup.
    dlerror();
    void* fn = dlsym(handle_, name);
    if (!fn && error_.empty()) error_ = last_error(name);
    return fn;
}

}  // namespace nimbrel
