// The window command that links the program into ~/.local/bin.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/install_cli.h"
#include "support/temp_env.h"

namespace nimbrel::test {
namespace {

std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// APPIMAGE counts only with APPDIR holding the running executable, as the
// single-file build's runtime sets them.
class OwnImage {
public:
    explicit OwnImage(const std::string& image) : image_("APPIMAGE", image) {}

private:
    ScopedEnv image_;
    ScopedEnv mount_{"APPDIR", fs::read_symlink("/proc/self/exe").parent_path().string()};
};

TEST(Cli2InstallCli, LinksTheImageAndReplacesWhatWasThere) {
    TempEnv env;
    const fs::path image = env.root() / "Nimbrel.AppImage";
    write_file(image, "imagen");
    OwnImage appimage(image.string());
    const fs::path link = env.home() / ".local" / "bin" / "nimbrel";
    const std::string done = "Listo (" + link.string() + "): abre un terminal nuevo y escribe «nimbrel ayuda».";

    auto first = install_cli();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, done);
    EXPECT_EQ(fs::read_symlink(link), image);

    // An ordinary file, and a link to something else, are replaced alike.
    fs::remove(link);
    write_file(link, "viejo");
    auto again = install_cli();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, done);
    EXPECT_EQ(fs::read_symlink(link), image);
    EXPECT_EQ(entries(link.parent_path()), 1u);
}

// A link that cannot be made (a target too long for a link) leaves the old one.
TEST(Cli2InstallCli, AFailedInstallKeepsTheOldLink) {
    TempEnv env;
    const fs::path link = env.home() / ".local" / "bin" / "nimbrel";
    fs::create_directories(link.parent_path());
    fs::create_symlink("/opt/nimbrel-viejo", link);
    OwnImage appimage("/opt/" + std::string(5000, 'n'));

    auto refused = install_cli();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No se pudo crear " + link.string() + ": la ruta es demasiado larga");
    EXPECT_EQ(fs::read_symlink(link), "/opt/nimbrel-viejo");
    EXPECT_EQ(entries(link.parent_path()), 1u);
}

// Without an image of its own (none, or another program's that this one
// inherited) the running executable is linked.
TEST(Cli2InstallCli, WithoutItsOwnImageTheRunningProgramIsLinked) {
    TempEnv env;
    const std::string other = (env.root() / "Otro.AppImage").string();
    const std::optional<std::string> cases[][2] = {
        {std::nullopt, std::nullopt},
        {other, std::nullopt},
        {other, env.root().string()},
    };
    for (const auto& [image, mount] : cases) {
        ScopedEnv appimage("APPIMAGE", image);
        ScopedEnv appdir("APPDIR", mount);
        auto done = install_cli();
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(fs::read_symlink(env.home() / ".local" / "bin" / "nimbrel"), fs::read_symlink("/proc/self/exe"))
            << image.value_or("-") << " " << mount.value_or("-");
    }
}

TEST(Cli2InstallCli, AFolderInTheWayIsReportedAndKept) {
    TempEnv env;
    OwnImage appimage((env.root() / "Nimbrel.AppImage").string());
    const fs::path link = env.home() / ".local" / "bin" / "nimbrel";
    fs::create_directories(link);
    write_file(link / "dentro.txt", "x");

    auto refused = install_cli();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No se pudo crear " + link.string() + ": hay una carpeta en lugar del archivo");
    EXPECT_EQ(read_file(link / "dentro.txt"), "x");
    EXPECT_EQ(entries(link.parent_path()), 1u);
}

TEST(Cli2InstallCli, AnswersBeforeAndWithoutTheHomeFolder) {
    TempEnv env;
    {
        // Installed system-wide: nothing to do, and HOME is never needed.
        OwnImage appimage("/usr/bin/nimbrel");
        ScopedEnv home("HOME", std::nullopt);
        auto done = install_cli();
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(*done, "Ya está instalada: abre un terminal y escribe «nimbrel ayuda».");
    }
    {
        OwnImage appimage("/usr/binx/nimbrel");
        ScopedEnv home("HOME", std::nullopt);
        auto refused = install_cli();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "No se encuentra tu carpeta personal.");
    }
    {
        // The link folder cannot be made: the system's text alone.
        OwnImage appimage("/opt/nimbrel");
        const fs::path other_home = env.root() / "otra";
        fs::create_directories(other_home);
        write_file(other_home / ".local", "no es una carpeta");
        ScopedEnv home("HOME", other_home.string());
        auto refused = install_cli();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "una parte de la ruta no es una carpeta");
    }
}

}  // namespace
}  // namespace nimbrel::test
