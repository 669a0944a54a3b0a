#pragma once
// The page's own origin: the nimbrel:// scheme that serves the page files
// compiled into the program as GResources, and the test of whether an address
// belongs to that origin (navigations and the command bridge accept no other).
#include <set>
#include <string>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace nimbrel::shell {

inline constexpr const char* kPageScheme = "nimbrel";
inline constexpr const char* kPageOrigin = "nimbrel://localhost/";

// True when `uri` is an address on the page's origin; false for none.
bool on_page_origin(const char* uri);

class PageFiles {
public:
    // `assets_prefix` is the GResource folder ("/…/web/") whose files are
    // served; "/" serves `start_page`; every HTML answer carries
    // `content_security_policy`.
    PageFiles(std::string assets_prefix, std::string start_page, std::string content_security_policy);

    // Reads which files the folder holds; once, before the first request.
    void list();

    // WebKit's handler of the scheme; `self` is the PageFiles. A path that is
    // not one of the files, or an address of another origin, gets an empty 404.
    static void serve(WebKitURISchemeRequest* request, void* self);

private:
    void list_folder(const std::string& folder);

    std::string prefix_;
    std::string start_page_;
    std::string policy_;
    std::set<std::string> paths_;  // served paths, "/index.html" and the like
};

}  // namespace nimbrel::shell
