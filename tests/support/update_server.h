#pragma once
// The test update server (tests/support/update_server.py) run as a child
// process for one test, and minisign key pairs made for one test with the
// system's `minisign` program. Failures of these helpers throw
// std::runtime_error: the test then fails with that text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/script_server.h"
#include "util/json.h"

namespace nimbrel::test {

struct UpdateRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
};

class UpdateServer {
public:
    // Serves the files of `root` (created when missing) at "/<name>".
    explicit UpdateServer(std::filesystem::path root);
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    const std::string& base_url() const { return base_url_; }
    std::string url(const std::string& name) const { return base_url_ + "/" + name; }

    // Writes <root>/<name>, served from now on.
    void put(const std::string& name, const std::string& content);
    // How the next requests of one path are answered (see update_server.py):
    // {"path", "status", "body", "length", "cut_after", "chunk", "gate", "times",
    //  "endless", "announce", "redirect", "endless_headers"}.
    void script(const Json& behaviour);
    // Lets the answers held at the gate go on.
    void open_gate();
    // Every GET received so far, oldest first.
    std::vector<UpdateRequest> requests();

private:
    Json control(const std::string& action, const Json& args = Json::object());

    std::filesystem::path root_;
    ScriptServer process_;
    int port_ = 0;
    std::string base_url_;
};

// A memory figure of a process from /proc/<pid>/status, in KiB: "VmRSS" (in
// use now) or "VmHWM" (the peak). `pid` "self" is this process.
std::uint64_t process_memory_kib(const std::string& pid, std::string_view field);
// Starts this process's VmHWM again from its memory in use now.
void reset_peak_memory();

// A minisign key pair in `dir`, without a password.
class MinisignKeys {
public:
    explicit MinisignKeys(std::filesystem::path dir);

    // The key line (base64), as NIMBREL_UPDATE_PUBKEY takes it.
    std::string public_key_line() const;
    // The two-line public key file.
    std::string public_key_file() const;
    // The .minisig text of `content`, pre-hashed ("ED") unless `legacy` ("Ed").
    std::string sign(const std::string& content, bool legacy = false,
                     const std::string& trusted_comment = "") const;

private:
    std::filesystem::path dir_;
};

}  // namespace nimbrel::test
