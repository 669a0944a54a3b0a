#pragma once
// Starts tests/support/console_server.py for one test and reads what it
// received. The server runs until this object is destroyed.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/script_server.h"

namespace nimbrel::test {

struct ConsoleRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

class ConsoleServer {
public:
    // `statuses`: the answers in order; the last one repeats.
    explicit ConsoleServer(const std::vector<int>& statuses = {200});
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // Every request received so far, in order.
    std::vector<ConsoleRequest> requests() const;

private:
    ScriptServer process_;
    int port_ = 0;
    std::filesystem::path dir_;
};

}  // namespace nimbrel::test
