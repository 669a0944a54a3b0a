// The Debian package as `cpack -G DEB` writes it from this build: the files it
// ships, its control fields, and its desktop entry and AppStream metainfo as
// Debian's own validators read them. Nothing is installed.
//
// It packages the test build: the release build runs the same install rules
// and packaging settings and differs only in compiler flags and built-in
// addresses, while building it here would double the tests' compile time.
// The release build's flags (Debian's hardening) are checked on a release
// build made beforehand, named by NIMBREL_RELEASE_BUILD (scripts/test.sh
// makes one).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.h"
#include "util/text.h"
#include "util/version.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;
using test::TempEnv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The package names of a Depends or Recommends field, alternatives included,
// without their version conditions.
std::set<std::string> package_names(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool in_version = false;
    for (char c : field + ",") {
        if (c == '(') in_version = true;
        if (c == ')') in_version = false;
        if (in_version || c == ')') continue;
        if (c == ',' || c == '|' || c == ' ') {
            if (!name.empty()) names.insert(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

// The value of `key` in the desktop entry's main group.
std::string entry_value(const std::string& entry, const std::string& key) {
    for (const auto& line : lines_of(entry)) {
        if (starts_with(line, key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// Writes the package of the build in `build_dir` below `out`; empty on failure.
fs::path build_package(const fs::path& build_dir, const fs::path& out) {
    const auto arch = run_process({"dpkg", "--print-architecture"});
    EXPECT_EQ(arch.status, 0) << arch.err;
    const auto built = run_process(
        {"cpack", "-G", "DEB", "--config", (build_dir / "CPackConfig.cmake").string(), "-B", out.string()});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    const fs::path deb = out / ("nimbrel_" NIMBREL_VERSION "_" + trim(arch.out) + ".deb");
    EXPECT_TRUE(fs::is_regular_file(deb)) << built.out;
    return fs::is_regular_file(deb) ? deb : fs::path();
}

fs::path extract(const fs::path& deb, const fs::path& root) {
    const auto extracted = run_process({"dpkg-deb", "--extract", deb.string(), root.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    return root;
}

std::string control_field(const fs::path& deb, const std::string& name) {
    const auto field = run_process({"dpkg-deb", "--field", deb.string(), name});
    EXPECT_EQ(field.status, 0) << field.err;
    return trim(field.out);
}

// Debian's checker finds no error, and no warning but those the package
// leaves on purpose: the programs come without manual pages (the command
// line prints its own help, in Spanish).
void expect_lintian_clean(const fs::path& deb) {
    const auto lintian = run_process({"lintian", deb.string()});
    const std::set<std::string> accepted = {"no-manual-page"};
    std::vector<std::string> findings;
    for (const auto& line : lines_of(lintian.out)) {
        if (!starts_with(line, "E: ") && !starts_with(line, "W: ")) continue;
        // "W: nimbrel: tag-name [where]"
        const auto tag_start = line.find(": ", 3) + 2;
        const std::string tag = line.substr(tag_start, line.find(' ', tag_start) - tag_start);
        if (starts_with(line, "E: ") || accepted.count(tag) == 0) findings.push_back(line);
    }
    EXPECT_TRUE(findings.empty()) << lintian.out << lintian.err;
    // lintian's own failure (an unreadable package) shows no tags at all.
    EXPECT_TRUE(lintian.status == 0 || !findings.empty()) << lintian.out << lintian.err;
}

// The copyright file reads as Debian's machine-readable format, states the
// maker's terms and carries the notices of the outside code built in.
void expect_copyright(const fs::path& root) {
    const fs::path file = root / "usr/share/doc/nimbrel/copyright";
    const auto parsed =
        run_process({"/usr/bin/python3", NIMBREL_PACKAGE_TEST_DIR "/copyright_paragraphs.py", file.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err << read_file(file);
    const auto doc = nlohmann::json::parse(parsed.out);
    EXPECT_EQ(doc["format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    std::map<std::string, nlohmann::json> by_pattern;
    for (const auto& paragraph : doc["files"]) {
        for (const auto& pattern : paragraph["files"]) by_pattern[pattern.get<std::string>()] = paragraph;
    }
    ASSERT_EQ(by_pattern.count("*"), 1u) << parsed.out;
    EXPECT_EQ(by_pattern["*"]["copyright"], "Holvane");
    EXPECT_EQ(trim(by_pattern["*"]["text"].get<std::string>()), "All rights reserved.");

    // SQLite counts only when it is linked in rather than loaded.
    const auto needed = run_process({"readelf", "--dynamic", "-W", (root / "usr/bin/nimbrel-cli").string()});
    ASSERT_EQ(needed.status, 0) << needed.err;
    const bool sqlite_built_in = needed.out.find("libsqlite3") == std::string::npos;
    const struct {
        const char* pattern;
        const char* license;
        bool built_in;
    } components[] = {
        {"asio/*", "BSL-1.0", true},
        {"nlohmann/*", "Expat", true},
        {"sqlite3.c", "public-domain", sqlite_built_in},
    };
    for (const auto& c : components) {
        EXPECT_EQ(by_pattern.count(c.pattern), c.built_in ? 1u : 0u) << c.pattern << ": " << parsed.out;
        if (c.built_in && by_pattern.count(c.pattern)) {
            EXPECT_EQ(by_pattern[c.pattern]["license"], c.license) << c.pattern;
        }
    }
}

// One entry for the package's version by its maintainer, compressed the way
// Debian asks (best compression, no name or time in the gzip header, which
// would make two builds of the same sources differ).
void expect_changelog(const fs::path& root, const std::string& maintainer) {
    const fs::path file = root / "usr/share/doc/nimbrel/changelog.gz";
    const std::string bytes = read_file(file);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes[3] & 0x08, 0) << "the header names a file";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "the header carries a time";
    EXPECT_EQ(bytes[8], 2) << "not compressed at the best level";

    const auto text = run_process({"gzip", "-dc", file.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto parsed = run_process({"dpkg-parsechangelog", "-l", "-"}, text.out);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.err, "") << text.out;
    std::map<std::string, std::string> fields;
    for (const auto& line : lines_of(parsed.out)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos && line[0] != ' ') fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(fields["Source"], "nimbrel");
    EXPECT_EQ(fields["Version"], NIMBREL_VERSION);
    EXPECT_EQ(fields["Maintainer"], maintainer);
    EXPECT_NE(fields["Date"], "") << text.out;
}

TEST(DebianPackage, ShipsWhatADesktopNeedsAndPassesTheValidators) {
    TempEnv env;
    const fs::path deb = build_package(NIMBREL_BINARY_DIR, env.root() / "paquete");
    ASSERT_FALSE(deb.empty());

    // Every file, and nothing more (a test helper or a stray header would show here).
    const auto contents = run_process({"dpkg-deb", "--contents", deb.string()});
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::set<std::string> files, executables;
    for (const auto& line : lines_of(contents.out)) {
        if (line.empty() || line[0] != '-') continue;
        const std::string path = line.substr(line.rfind(' ') + 1);
        files.insert(path);
        if (line[3] == 'x') executables.insert(path);
    }
    const std::string icons = "./usr/share/icons/hicolor/";
    EXPECT_EQ(files, (std::set<std::string>{"./usr/bin/nimbrel", "./usr/bin/nimbrel-cli",
                                            "./usr/share/applications/com.holvane.nimbrel.desktop",
                                            "./usr/share/metainfo/com.holvane.nimbrel.metainfo.xml",
                                            icons + "32x32/apps/com.holvane.nimbrel.png",
                                            icons + "128x128/apps/com.holvane.nimbrel.png",
                                            icons + "256x256/apps/com.holvane.nimbrel.png",
                                            "./usr/share/doc/nimbrel/copyright",
                                            "./usr/share/doc/nimbrel/changelog.gz"}))
        << contents.out;
    EXPECT_EQ(executables, (std::set<std::string>{"./usr/bin/nimbrel", "./usr/bin/nimbrel-cli"}));

    const auto fields = run_process({"dpkg-deb", "--field", deb.string(), "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    const auto depends = package_names(fields.out);
    // Read from what the programs link, plus what they open by name and run.
    for (const char* name : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libyaml-cpp0.7", "libcurl4",
                             "libsecret-1-0", "git"}) {
        EXPECT_EQ(depends.count(name), 1u) << name << " missing from: " << fields.out;
    }
    EXPECT_TRUE(starts_with(control_field(deb, "Recommends"), "gnome-keyring |"));
    EXPECT_EQ(control_field(deb, "Suggests"), "gnome-shell-extension-appindicator");
    // Someone to write to, and a page to read.
    const std::string maintainer = control_field(deb, "Maintainer");
    EXPECT_TRUE(std::regex_match(maintainer, std::regex(R"([^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[^<>@\s]+>)")))
        << maintainer;
    EXPECT_TRUE(starts_with(control_field(deb, "Homepage"), "https://"));

    const fs::path root = extract(deb, env.root() / "raiz");
    expect_copyright(root);
    expect_changelog(root, maintainer);
    expect_lintian_clean(deb);
    const fs::path entry = root / "usr/share/applications/com.holvane.nimbrel.desktop";
    const auto desktop = run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
    EXPECT_EQ(desktop.out + desktop.err, "");  // not even a hint
    // The entry starts a program and shows an icon the package brings.
    const std::string text = read_file(entry);
    EXPECT_EQ(files.count("./usr/bin/" + entry_value(text, "Exec")), 1u) << text;
    EXPECT_EQ(files.count(icons + "128x128/apps/" + entry_value(text, "Icon") + ".png"), 1u) << text;

    const fs::path metainfo = root / "usr/share/metainfo/com.holvane.nimbrel.metainfo.xml";
    const auto appstream = run_process({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;
    // Across the tree: the metainfo's launchable names the desktop entry shipped beside it.
    const auto tree = run_process({"appstreamcli", "validate-tree", "--no-net", root.string()});
    EXPECT_EQ(tree.status, 0) << tree.out << tree.err;
}

// The fortified calls (__memcpy_chk and the like) a program makes.
std::set<std::string> fortified_calls(const fs::path& program) {
    const auto symbols = run_process({"readelf", "--dyn-syms", "-W", program.string()});
    EXPECT_EQ(symbols.status, 0) << symbols.err;
    std::set<std::string> calls;
    const std::regex chk(R"( UND (__\w+_chk)\b)");
    for (const auto& line : lines_of(symbols.out)) {
        std::smatch m;
        if (std::regex_search(line, m, chk) && m[1] != "__stack_chk_fail") calls.insert(m[1]);
    }
    return calls;
}

TEST(DebianPackage, ReleaseProgramsAreHardened) {
    const char* release = std::getenv("NIMBREL_RELEASE_BUILD");
    if (!release || !*release) GTEST_SKIP() << "NIMBREL_RELEASE_BUILD names no release build";
    TempEnv env;
    const fs::path deb = build_package(release, env.root() / "paquete");
    ASSERT_FALSE(deb.empty());
    const fs::path root = extract(deb, env.root() / "raiz");
    for (const char* name : {"nimbrel", "nimbrel-cli"}) {
        SCOPED_TRACE(name);
        const fs::path program = root / "usr/bin" / name;
        const auto dynamic = run_process({"readelf", "--dynamic", "-W", program.string()});
        ASSERT_EQ(dynamic.status, 0) << dynamic.err;
        EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(R"(FLAGS_1\).*\bNOW\b)"))) << dynamic.out;
        EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(R"(FLAGS_1\).*\bPIE\b)"))) << dynamic.out;
        const auto headers = run_process({"readelf", "--program-headers", "-W", program.string()});
        EXPECT_NE(headers.out.find("GNU_RELRO"), std::string::npos) << headers.out;
        // The unhardened test build's program makes only the fortified calls
        // of the code linked in ready-made (SQLite); the release program's
        // own code adds its own.
        const auto hardened = fortified_calls(program);
        const auto plain = fortified_calls(fs::path(NIMBREL_BINARY_DIR) / name);
        EXPECT_FALSE(std::includes(plain.begin(), plain.end(), hardened.begin(), hardened.end()))
            << "no fortified call beyond those of the test build";
    }
    expect_lintian_clean(deb);
}

}  // namespace
}  // namespace nimbrel
