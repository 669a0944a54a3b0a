/*
 * Test helpers built on ScriptServer and run_process. UpdateServer runs update_server.py over a
 * file root and controls it by posting JSON to its /_test/ paths through loopback_http.
 * process_memory_kib reads a memory figure from /proc. MinisignKeys makes a key pair and
 * signatures by running the minisign program.
 */
#include "support/update_server.h"

#include <atomic>
#include <stdexcept>

#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel::test {

namespace fs = std::filesystem;

UpdateServer::UpdateServer(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    const std::string line = process_.start("update_server.py", {"--root", root_.string()});
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test update server did not start (" + line + ")");
    port_ = std::atoi(line.c_str() + 5);
    base_url_ = "http://127.0.0.1:" + std::to_string(port_);
}

void UpdateServer::put(const std::string& name, const std::string& content) { write_file(root_ / name, content); }

Json UpdateServer::control(const std::string& action, const Json& args) {
    // Any status other than 200, or a body that is not JSON, throws with the action name and the
    // status.
    auto [status, body] = loopback_http(port_, "POST", "/_test/" + action, json_dump(args));
    auto parsed = json_parse(body);
    if (status != 200 || !parsed)
        throw std::runtime_error("test update server: " + action + " failed (" + std::to_string(status) + ")");
    return *parsed;
}

void UpdateServer::script(const Json& behaviour) { control("script", behaviour); }

void UpdateServer::open_gate() { control("open_gate"); }

std::vector<UpdateRequest> UpdateServer::requests() {
    std::vector<UpdateRequest> out;
    const Json answer = control("requests");
    // Each entry is read as a string method, a string path and a headers object whose values are
    // strings.
    for (const auto& r : answer["requests"]) {
        UpdateRequest req;
        req.method = r["method"].get<std::string>();
        req.path = r["path"].get<std::string>();
        for (const auto& [k, v] : r["headers"].items()) req.headers[k] = v.get<std::string>();
        out.push_back(std::move(req));
    }
    return out;
}

std::uint64_t process_memory_kib(const std::string& pid, std::string_view field) {
    std::uint64_t kib = 0;
    for_each_line(read_file("/proc/" + pid + "/status"), [&](std::string_view line) {
        // Matches only where the field name is followed directly by ':'. For "VmRSS:\t 1234 kB",
        // the text before 'k' trims to "1234", giving 1234. A missing field leaves 0, and the last
        // matching line wins.
        if (!starts_with(line, field) || line.size() <= field.size() || line[field.size()] != ':') return;
        line.remove_prefix(field.size() + 1);
        kib = parse_u64(trim(line.substr(0, line.find('k'))));
    });
    return kib;
}

void reset_peak_memory() { write_file("/proc/self/clear_refs", "5"); }

MinisignKeys::MinisignKeys(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const auto made = run_process({"minisign", "-G", "-W", "-p", (dir_ / "clave.pub").string(), "-s",
                                   (dir_ / "clave.key").string()});
    if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string MinisignKeys::public_key_file() const { return read_file(dir_ / "clave.pub"); }

std::string MinisignKeys::public_key_line() const {
    const std::string text = public_key_file();
    const auto first_end = text.find('\n');
    // Skips the first line of the public key file, which is its comment line, and strips trailing
    // line ends. With no newline, npos + 1 wraps to 0 and the whole text is kept.
    std::string line = text.substr(first_end + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string MinisignKeys::sign(const std::string& content, bool legacy, const std::string& trusted_comment) const {
    static std::atomic<int> counter{0};
    const fs::path file = dir_ / ("firmado-" + std::to_string(counter++));
    write_file(file, content);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "clave.key").string(), "-m", file.string()};
    if (legacy) argv.push_back("-l");
    if (!trusted_comment.empty()) {
        argv.push_back("-t");
        argv.push_back(trusted_comment);
    }
    const auto signed_ = run_process(argv);
    if (signed_.status != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
    return read_file(file.string() + ".minisig");
}

}  // namespace nimbrel::test
