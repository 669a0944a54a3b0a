#pragma once
// Shared libraries opened when a command first needs them rather than at
// start-up: the HTTP stack and the keyring client pull in dozens of
// libraries that most commands never use.
#include <string>

namespace nimbrel {

// A library opened by its soname for the rest of the process, and the
// functions bound from it (and from the libraries it depends on).
class SharedLibrary {
public:
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `fn` to the named function; a missing one makes the library unusable.
    template <class F>
    void bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(find(name));
    }
    // Empty while the library and every bound function were found; else the
    // loader's own text.
    const std::string& error() const { return error_; }

private:
    void* find(const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace nimbrel
