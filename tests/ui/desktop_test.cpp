// The desktop program around the page: the tray as a tray host reads it,
// its menu, the window icon from the customer logo.
#include <gtest/gtest.h>

#include <thread>

#include "lib/store.h"
#include "shell/shell.h"
#include "tray/tray.h"
#include "ui/ui_fixture.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Adds two helpers to UiTest: one polls the tray item as JSON until a condition holds, and one
// decodes the PNG file that the item names so tests can compare its pixels.
class DesktopTest : public UiTest {
protected:
    // The tray once its item is registered and `pred` holds.
    Json tray_when(const std::function<bool(const Json&)>& pred) {
        // Polls for at most 20 seconds, once every 100 ms, which makes about 200 reads before it
        // gives up.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Json t;
        while (std::chrono::steady_clock::now() < deadline) {
            t = tray();
            // A null read means no tray item is registered yet, so `pred` is only called on a
            // registered item.
            if (!t.is_null() && pred(t)) return t;
            std::this_thread::sleep_for(100ms);
        }
        // On timeout the last read is still returned, so the caller's own checks fail as well and
        // show what the tray held.
        ADD_FAILURE() << "tray never matched; last: " << t.dump();
        return t;
    }

    // The lamp file the tray names, decoded.
    std::vector<std::uint8_t> tray_pixels(const Json& t) {
        // Missing keys read as empty strings. With IconName "nimbrel-gris" the file is
        // IconThemePath/nimbrel-gris.png.
        const auto file = std::filesystem::path(t.value("IconThemePath", "")) / (t.value("IconName", "") + ".png");
        const auto image = shell::decode_png(read_file(file));
        // When the file can't be decoded as a PNG, the empty vector returned here fails any pixel
        // comparison against a drawn lamp.
        if (!image) {
            ADD_FAILURE() << "no lamp image at " << file;
            return {};
        }
        return image->rgba;
    }
};

// Copies the drawn tray icon into a byte vector so that EXPECT_EQ can compare it directly with the
// pixels decoded from the tray's file.
std::vector<std::uint8_t> lamp(StatusLight light) {
    const auto image = draw_tray_icon(light);
    return {image.begin(), image.end()};
}

TEST_F(DesktopTest, TrayStartsGreyWithTheStartTooltipAndItsMenu) {
    start();
    // Waiting for "menu" makes sure the menu has been published as well as the item itself.
    const Json t = tray_when([](const Json& j) { return j.contains("menu"); });
    EXPECT_EQ(t["Title"], "Nimbrel · Preproducción");
    EXPECT_EQ(t["IconName"], "nimbrel-gris");
    EXPECT_EQ(tray_pixels(t), lamp(StatusLight::Gris));
    std::vector<std::string> labels;
    for (const auto& entry : t["menu"]) labels.push_back(entry["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Abrir Nimbrel", "Comprobar ahora", "Salir"}));
}

TEST_F(DesktopTest, TrayFollowsTheProjectList) {
    // Two projects without a status yet, and nobody signed in.
    Config config;
    for (const char* repo : {"web", "docs"}) {
        config.projects.push_back(Project{std::string("ana/") + repo, repo, "ana", repo, "", "/nowhere"});
    }
    ASSERT_TRUE(save_config(store_path(), config).ok());
    start();
    tray_when([](const Json& j) { return j.contains("menu"); });
    // This id is not among the two saved projects, so both stay and the title below still counts
    // two.
    const auto removed = invoke("remove_project", {{"id", "otro/nada"}});
    ASSERT_TRUE(removed.ok) << removed.error;
    const Json t =
        tray_when([](const Json& j) { return j.value("Title", "") != "Nimbrel · Preproducción"; });
    EXPECT_EQ(t["Title"], "Nimbrel · Preproducción · 2 proyectos · todo al día");
    EXPECT_EQ(t["IconName"], "nimbrel-verde");
    EXPECT_EQ(tray_pixels(t), lamp(StatusLight::Verde));
}

TEST_F(DesktopTest, TrayMenuOpensTheWindowAndQuits) {
    start();
    tray_when([](const Json& j) { return j.contains("menu"); });
    close_window();
    // Closing the window hides it and leaves the program running, so the tray's entry can show it
    // again.
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'"));
    ASSERT_TRUE(tray_click("Abrir Nimbrel"));
    ASSERT_TRUE(wait_for("return document.visibilityState === 'visible'"));
    EXPECT_NE(window_info().find("IsViewable"), std::string::npos);

    ASSERT_TRUE(tray_click("Salir"));
    // "Salir" must end the program with status 0. If it doesn't, the program's stderr is printed.
    EXPECT_EQ(program_exit_code(), std::optional<int>(0)) << program_stderr();
}

// The logo file (none when empty) and the window icon it gives.
struct LogoCase {
    const char* name;
    std::string logo;
    const char* icon;
};

// The integer parameter chooses one LogoCase in logo_case().
class LogoTest : public UiTest, public ::testing::WithParamInterface<int> {
protected:
    LogoCase logo_case() {
        switch (GetParam()) {
        case 0: {
            const auto file = env().tmp() / "logo.png";
            // ImageMagick's convert writes a 48x48 PNG of one colour. If it fails, the failure is
            // reported and the case still returns whatever the file holds.
            const auto r = run_process({"convert", "-size", "48x48", "xc:#e24b4a", "png32:" + file.string()});
            EXPECT_EQ(r.status, 0) << r.err;
            // Only a real PNG sets the window icon at its own size. Every other case expects the
            // 32x32 icon instead.
            return {"png", read_file(file), "Icon (48 x 48)"};
        }
        case 1: return {"signature only", "\x89PNG", "Icon (32 x 32)"};
        case 2: return {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "Icon (32 x 32)"};
        default: return {"none", "", "Icon (32 x 32)"};
        }
    }
};

TEST_P(LogoTest, WindowIconIsTheCustomerLogoOnlyWhenItIsAPng) {
    const LogoCase c = logo_case();
    // An empty logo writes no file, so for that case the program starts without a customer logo.
    if (!c.logo.empty()) write_file(env().nimbrel_data() / "logo-cliente-pre.png", c.logo);
    start();
    const std::string props = window_properties();
    EXPECT_NE(props.find(c.icon), std::string::npos) << c.name << "\n" << props.substr(0, 1500);
}

// Instantiates the suite with parameters 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Logos, LogoTest, ::testing::Range(0, 3));

}  // namespace
}  // namespace nimbrel::test
