/*
 * Runs a scripted console server for one test and reads back what it logged. The constructor
 * passes the script a log file in its own temporary folder and the list of status answers. It
 * reads the port from the script's first line. requests() parses that log, one JSON object per
 * line.
 */
#include "support/console_server.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel::test {

std::optional<std::string> ConsoleRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (to_lower(k) == to_lower(name)) return v;
    }
    return std::nullopt;
}

ConsoleServer::ConsoleServer(const std::vector<int>& statuses) : dir_(make_temp_dir("console")) {
    std::string list;
    // Joins the statuses with commas, e.g. {500, 200} gives "500,200".
    for (int s : statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
    const std::string log = (dir_ / "requests.jsonl").string();
    const std::string line = process_.start("console_server.py", {"--log", log, "--statuses", list});
    // atoi gives 0 for text that is not a number, which is refused like a zero port.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the console server gave no port");
}

ConsoleServer::~ConsoleServer() {
    process_.stop();
    std::error_code ec;
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string ConsoleServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConsoleRequest> ConsoleServer::requests() const {
    std::vector<ConsoleRequest> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // Parses without throwing; a line that is not valid JSON is skipped.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        ConsoleRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.body = j.value("body", "");
        // Headers come as two-element arrays and are kept in order, repeats included.
        for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace nimbrel::test
