#pragma once
// A private world for one test: a temporary folder that becomes HOME,
// XDG_DATA_HOME, APPDATA, LOCALAPPDATA and TMPDIR, removed afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::test {

namespace fs = std::filesystem;

class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path data_home() const { return root_ / "home" / ".local" / "share"; }
    // The program's data directory (XDG_DATA_HOME/Holvane/Nimbrel).
    fs::path nimbrel_data() const { return data_home() / "Holvane" / "Nimbrel"; }
    fs::path tmp() const { return root_ / "tmp"; }

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or, given no value, removes) one environment variable for a scope and
// puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    // A null `value` removes the variable.
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh empty folder below the test's temporary root.
fs::path make_temp_dir(const std::string& prefix = "nimbrel-test");

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

struct ProcessResult {
    int status = -1;       // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Runs a program (no shell) with extra environment variables, feeding `input`
// on stdin, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& extra_env = {},
                          const fs::path& cwd = {});

}  // namespace nimbrel::test
