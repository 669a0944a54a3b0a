/*
 * A WebDriver client in which each public method builds a W3C endpoint path under the current
 * session and goes through call(). call() sends the request with HttpClient, parses the JSON
 * answer and returns its "value", or throws WebDriverError. new_session must come first, because
 * session_path() throws without a session id. The destructor deletes the session and swallows any
 * error.
 */
#include "support/webdriver.h"

#include <utility>

namespace nimbrel::test {
namespace {

// The key under which W3C WebDriver puts an element's id in a JSON element reference; the actions
// API also takes it as a pointer origin.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string element_id(const Json& value) {
    // Throws when the answer is not an element reference, for example a null value.
    if (!value.is_object() || !value.contains(kElementKey)) throw WebDriverError("no element in " + value.dump());
    return value[kElementKey].get<std::string>();
}

}  // namespace

WebDriver::WebDriver(std::string base_url) : base_url_(std::move(base_url)), http_("nimbrel-tests") {}

WebDriver::~WebDriver() {
    try {
        delete_session();
    } catch (const std::exception&) {
        // The driver may already be gone with its desktop.
    }
}

Json WebDriver::call(const std::string& method, const std::string& path, const Json& body,
                     std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.timeout = timeout;
    if (method == "POST") {
        // A POST always carries a JSON body, "{}" when no body is given; other methods send none.
        request.body = body.is_null() ? std::string("{}") : json_dump(body);
        request.content_type = "application/json";
    }
    auto response = http_.send(request);
    if (!response.ok()) throw WebDriverError(method + " " + path + ": " + response.error().message);
    auto parsed = json_parse(response->body);
    // An answer that is not a JSON object throws with the HTTP status and the raw body.
    if (!parsed || !parsed->is_object()) {
        throw WebDriverError(method + " " + path + ": " + std::to_string(response->status) + " " + response->body);
    }
    Json value = (*parsed)["value"];
    // A non-200 answer's value holds the W3C "error" code and "message", giving text such as "no
    // such element: ...".
    if (response->status != 200) {
        std::string what = value.is_object() ? value.value("error", "") + ": " + value.value("message", "")
                                             : response->body;
        throw WebDriverError(method + " " + path + ": " + what);
    }
    return value;
}

std::string WebDriver::session_path() const {
    if (session_.empty()) throw WebDriverError("no WebDriver session");
    return "/session/" + session_;
}

void WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args) {
    Json options = {{"binary", binary}, {"args", args}};
    // The binary and its args go in the webkitgtk:browserOptions capability under alwaysMatch; the
    // long timeout covers the driver starting the program.
    Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    const Json value = call("POST", "/session", caps, std::chrono::seconds(120));
    session_ = value.at("sessionId").get<std::string>();
}

void WebDriver::delete_session() {
    if (session_.empty()) return;
    const std::string path = session_path();
    // The id is cleared before the DELETE, so a failed call never leaves session_ set and the
    // destructor does not try again.
    session_.clear();
    call("DELETE", path, nullptr, std::chrono::seconds(20));
}

Json WebDriver::execute(const std::string& script, const Json& args) {
    return call("POST", session_path() + "/execute/sync", {{"script", script}, {"args", args}});
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
    return call("POST", session_path() + "/execute/async", {{"script", script}, {"args", args}},
                std::chrono::seconds(120));
}

std::string WebDriver::find(const std::string& css) {
    return element_id(call("POST", session_path() + "/element", {{"using", "css selector"}, {"value", css}}));
}

void WebDriver::click(const std::string& element) {
    call("POST", session_path() + "/element/" + element + "/click", Json::object());
}

void WebDriver::move_pointer_to(const std::string& element) {
    // A single zero-duration pointerMove with the element as origin and offset 0,0, which the W3C
    // actions API takes as the element's centre.
    const Json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, element}}}, {"x", 0}, {"y", 0}};
    const Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                        {"actions", Json::array({move})}};
    call("POST", session_path() + "/actions", {{"actions", Json::array({mouse})}});
}

void WebDriver::send_keys(const std::string& element, const std::string& text) {
    call("POST", session_path() + "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriver::active() { return element_id(call("GET", session_path() + "/element/active")); }

std::string WebDriver::text(const std::string& element) {
    return call("GET", session_path() + "/element/" + element + "/text").get<std::string>();
}

void WebDriver::set_window_size(int width, int height) {
    call("POST", session_path() + "/window/rect", {{"width", width}, {"height", height}});
}

}  // namespace nimbrel::test
