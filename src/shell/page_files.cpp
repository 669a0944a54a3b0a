/*
 * Serves the page files that are compiled in as GResources under the page scheme. list walks the
 * resource folder once and records the path of each file relative to the prefix. serve is WebKit's
 * scheme handler: it answers only addresses on the page origin whose path is in that recorded set,
 * maps "/" to the start page, and returns an empty 404 otherwise. content_type_for picks the type
 * by extension, and HTML answers also carry the content security policy.
 */
#include "shell/page_files.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "shell/shell.h"
#include "util/text.h"

namespace nimbrel::shell {

bool on_page_origin(const char* uri) {
    return uri && std::strncmp(uri, kPageOrigin, std::strlen(kPageOrigin)) == 0;
}

PageFiles::PageFiles(std::string assets_prefix, std::string start_page, std::string content_security_policy)
    : prefix_(std::move(assets_prefix)),
      start_page_(std::move(start_page)),
      policy_(std::move(content_security_policy)) {}

void PageFiles::list() { list_folder(prefix_); }

void PageFiles::list_folder(const std::string& folder) {
    char** names = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!names) return;
    for (char** n = names; *n; ++n) {
        const std::string child = folder + *n;
        // The resource enumeration names subfolders with a trailing slash, and they are walked
        // recursively so nested files enter the set too.
        if (!child.empty() && child.back() == '/') {
            list_folder(child);
        } else {
            // The prefix's trailing slash becomes the path's leading one: with prefix "/app/web/",
            // "/app/web/js/a.js" becomes "/js/a.js", the form request paths take.
            paths_.insert(child.substr(prefix_.size() - 1));
        }
    }
    g_strfreev(names);
}

void PageFiles::serve(WebKitURISchemeRequest* request, void* self_ptr) {
    auto* self = static_cast<PageFiles*>(self_ptr);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path == "/") path = "/" + self->start_page_;
    GBytes* data = nullptr;
    // A file is served only when the address is on the origin and its path was listed; the leading
    // slash is dropped again to rebuild the resource name.
    if (on_page_origin(webkit_uri_scheme_request_get_uri(request)) && self->paths_.count(path)) {
        const std::string resource = self->prefix_ + path.substr(1);
        data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    const bool found = data != nullptr;
    // A missing file still gets an empty static body, so the stream and length code below serves
    // both cases.
    if (!found) data = g_bytes_new_static("", 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (found) {
        const std::string type = content_type_for(path);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // Only text/html answers get the policy header; scripts, styles and images go without it.
        if (type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

std::string content_type_for(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},         {".svg", "image/svg+xml"},   {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/x-icon"},    {".json", "application/json"},
        {".woff2", "font/woff2"},     {".woff", "font/woff"},      {".txt", "text/plain"},
    };
    // The extension is lowercased, so "INDEX.HTML" maps to text/html; an unknown or missing
    // extension falls back to application/octet-stream.
    const auto ext = to_lower(std::filesystem::path(path).extension().string());
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace nimbrel::shell
