#pragma once
// A small W3C WebDriver client (HTTP and JSON) for the window tests: one
// session with WebKitWebDriver, scripts run in the page, elements found by CSS
// selector, clicked, typed into and read.
//
// Failures throw WebDriverError with the driver's error code and message.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/http.h"
#include "util/json.h"

namespace nimbrel::test {

struct WebDriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WebDriver {
public:
    // `base_url` is the driver's address, "http://127.0.0.1:<port>".
    explicit WebDriver(std::string base_url);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Starts the program `binary` with `args` and drives its web view.
    void new_session(const std::string& binary, const std::vector<std::string>& args = {});
    void delete_session();

    // Runs `script` as a function body with `args` (arguments[0..]) and
    // answers its return value.
    Json execute(const std::string& script, const Json& args = Json::array());
    // Same, but the answer is what the script passes to its last argument,
    // the callback `arguments[arguments.length - 1]`.
    Json execute_async(const std::string& script, const Json& args = Json::array());

    // Element ids; find() throws when nothing matches.
    std::string find(const std::string& css);
    void click(const std::string& element);
    // Moves the pointer to the element's centre, as a mouse does, so that it is hovered.
    void move_pointer_to(const std::string& element);
    void send_keys(const std::string& element, const std::string& text);
    // The element that has the focus (the body when none has).
    std::string active();
    std::string text(const std::string& element);

    // Resizes the program's window to `width` x `height` (its outer size).
    void set_window_size(int width, int height);

private:
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string session_path() const;

    std::string base_url_;
    std::string session_;
    HttpClient http_;
};

}  // namespace nimbrel::test
