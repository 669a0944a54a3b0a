#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/program_file.h"

using namespace nimbrel;

// What a program we start gets for each variable: places where code or
// settings are found keep only what does not depend on the folder it runs in;
// everything else passes untouched.
TEST(ChildEnvironment, VariablesNamingPlacesKeepOnlyTheirAbsolutePlaces) {
    const std::optional<std::string> unset;
    struct Case {
        const char* name;
        std::optional<std::string> in, out;
    } cases[] = {
        {"PATH", "/usr/bin::.:bin:/bin", "/usr/bin:/bin"},
        {"PATH", ":", "/bin:/usr/bin"},
        {"PATH", unset, "/bin:/usr/bin"},
        // The trailing empty entry an unset variable leaves behind when
        // prepended to.
        {"LD_LIBRARY_PATH", "/opt/x/lib:", "/opt/x/lib"},
        {"LD_LIBRARY_PATH", "lib:/opt/x/lib:./otra", "/opt/x/lib"},
        {"LD_LIBRARY_PATH", "/opt/x/lib;lib;/opt/y/lib", "/opt/x/lib:/opt/y/lib"},
        {"LD_LIBRARY_PATH", ":", unset},
        {"LD_LIBRARY_PATH", "", unset},
        {"LD_LIBRARY_PATH", unset, unset},
        // A bare name is searched for like any needed library.
        {"LD_PRELOAD", "libasan.so.8 ./mala.so /opt/x/lib/buena.so:lib/mala.so", "libasan.so.8:/opt/x/lib/buena.so"},
        {"LD_PRELOAD", "lib/mala.so", unset},
        {"LD_AUDIT", "/opt/mi auditor.so:auditor.so:./malo.so", "/opt/mi auditor.so:auditor.so"},
        {"GCONV_PATH", ":/opt/gconv", "/opt/gconv"},
        {"GIT_EXEC_PATH", "/usr/lib/git-core:bin", "/usr/lib/git-core"},
        {"GIT_EXEC_PATH", "git-core", unset},
        {"HOME", "/home/ana", "/home/ana"},
        {"HOME", ".", unset},
        {"HOME", "", unset},
        {"XDG_CONFIG_HOME", "/home/ana/.config", "/home/ana/.config"},
        {"XDG_CONFIG_HOME", ".config", unset},
        // What `export XDG_DATA_DIRS=$XDG_DATA_DIRS:/x` leaves when it was
        // unset: the empty entry is the current folder to the desktop's
        // opener, which reads its launchers there.
        {"XDG_DATA_DIRS", ":/usr/local/share:/usr/share", "/usr/local/share:/usr/share"},
        {"XDG_DATA_DIRS", "share:.", unset},
        {"XDG_CONFIG_DIRS", "/etc/xdg::ajustes", "/etc/xdg"},
        {"XDG_DATA_HOME", "/home/ana/.local/share", "/home/ana/.local/share"},
        {"XDG_DATA_HOME", ".local/share", unset},
        {"XDG_STATE_HOME", "", unset},
        {"XDG_CACHE_HOME", "cache", unset},
        {"XDG_CACHE_HOME", "/home/ana/.cache", "/home/ana/.cache"},
        {"GIT_CONFIG_GLOBAL", "/dev/null", "/dev/null"},
        {"GIT_CONFIG_GLOBAL", "/home/ana/a:b", "/home/ana/a:b"},  // one file, colon and all
        {"GIT_CONFIG_GLOBAL", "ajustes", unset},
        {"GIT_CONFIG_SYSTEM", "./ajustes", unset},
        {"GIT_CONFIG", ".git/ajustes", unset},
        {"GIT_TEMPLATE_DIR", "plantillas", unset},
        // The user's other settings pass as they are, relative or empty.
        {"http_proxy", "http://proxy:3128", "http://proxy:3128"},
        {"SSH_AUTH_SOCK", "agente.sock", "agente.sock"},
        {"GIT_SSL_CAINFO", "", ""},
        {"LANG", "es_ES.UTF-8", "es_ES.UTF-8"},
        {"NIMBREL_OTRA", unset, unset},
    };
    for (const auto& c : cases)
        EXPECT_EQ(child_variable(c.name, c.in), c.out) << c.name << "=" << c.in.value_or("(unset)");
}
