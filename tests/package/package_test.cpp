// The Debian package as `cpack -G DEB` writes it from this build: the files it
// ships, its control fields, and its desktop entry and AppStream metainfo as
// Debian's own validators read them. Nothing is installed.
//
// It packages the test build: the release build runs the same install rules
// and packaging settings and differs only in compiler flags and built-in
// addresses, while building it here would double the tests' compile time.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(DebianPackage, ShipsWhatADesktopNeedsAndPassesTheValidators) {
    TempEnv env;
    const auto arch = run_process({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.status, 0) << arch.err;
    const fs::path out = env.root() / "paquete";
    const auto built = run_process(
        {"cpack", "-G", "DEB", "--config", NIMBREL_BINARY_DIR "/CPackConfig.cmake", "-B", out.string()});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const fs::path deb = out / ("nimbrel_" NIMBREL_VERSION "_" + trim(arch.out) + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << built.out;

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
                                            icons + "256x256/apps/com.holvane.nimbrel.png"}))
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
    const auto recommends = run_process({"dpkg-deb", "--field", deb.string(), "Recommends"});
    EXPECT_TRUE(starts_with(recommends.out, "gnome-keyring |")) << recommends.out;

    const fs::path root = env.root() / "raiz";
    const auto extracted = run_process({"dpkg-deb", "--extract", deb.string(), root.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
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

}  // namespace
}  // namespace nimbrel
