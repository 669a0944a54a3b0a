// The page's script modules import one another in one direction only, floor by floor (ground.js tells the
// floors): these tests read the import lines of web/*.js and fail on a circle, so a module that reaches up
// to a floor above its own is caught here rather than by a page that half loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace nimbrel::test {
namespace {

// Each module's source by its file name.
using Sources = std::map<std::string, std::string>;
// Each module and the page modules it imports.
using Imports = std::map<std::string, std::vector<std::string>>;

// Every form that loads another page module: `import … from`, `export … from`, a bare `import './x.js'`
// and a dynamic `import('./x.js')`, an import list spread over lines included.
Imports imports_of(const Sources& sources) {
    static const std::regex pattern(R"((?:\bfrom|\bimport)\s*\(?\s*['"]\./([^'"]+)['"])");
    Imports out;
    for (const auto& [name, source] : sources) {
        auto& targets = out[name];
        for (std::sregex_iterator it(source.begin(), source.end(), pattern), end; it != end; ++it) {
            targets.push_back((*it)[1].str());
        }
    }
    return out;
}

// The first circle found, as the modules along it with the first one again at the end; empty when none.
std::vector<std::string> find_circle(const Imports& imports) {
    enum class Mark { unseen, open, done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::vector<std::string> circle;
    auto visit = [&](auto& self, const std::string& module) -> bool {
        marks[module] = Mark::open;
        path.push_back(module);
        const auto found = imports.find(module);
        if (found != imports.end()) {
            for (const auto& next : found->second) {
                if (marks[next] == Mark::open) {
                    circle.assign(std::find(path.begin(), path.end(), next), path.end());
                    circle.push_back(next);
                    return true;
                }
                if (marks[next] == Mark::unseen && self(self, next)) return true;
            }
        }
        path.pop_back();
        marks[module] = Mark::done;
        return false;
    };
    for (const auto& [module, targets] : imports) {
        if (marks[module] == Mark::unseen && visit(visit, module)) break;
    }
    return circle;
}

std::string joined(const std::vector<std::string>& modules) {
    std::string out;
    for (const auto& m : modules) out += (out.empty() ? "" : " -> ") + m;
    return out;
}

TEST(PageImports, EveryFormOfImportCountsAndACircleIsNamed) {
    struct Case {
        const char* what;
        Sources sources;
        const char* circle;
    };
    const std::vector<Case> cases = {
        {"one way", {{"a.js", "import { x } from './b.js';"}, {"b.js", "export const x = 1;"}}, ""},
        {"a list over lines and a re-export",
         {{"a.js", "import {\n  x,\n  y,\n} from \"./b.js\";"}, {"b.js", "export { z } from './a.js';"}},
         "a.js -> b.js -> a.js"},
        {"a bare import and a dynamic one on the way",
         {{"a.js", "import('./b.js').then(() => {});"}, {"b.js", "import './c.js';"},
          {"c.js", "import {a} from './a.js';"}},
         "a.js -> b.js -> c.js -> a.js"},
        {"a circle below a module that is not in it",
         {{"a.js", "import { b } from './b.js';"}, {"b.js", "import { c } from './c.js';"},
          {"c.js", "import { b } from './b.js';"}},
         "b.js -> c.js -> b.js"},
        {"a module importing itself", {{"a.js", "import { a } from './a.js';"}}, "a.js -> a.js"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(find_circle(imports_of(c.sources))), c.circle) << c.what;
}

TEST(PageImports, PageHasNoCircleAndItsGroundImportsNothing) {
    const fs::path web = fs::path(NIMBREL_SOURCE_DIR) / "web";
    Sources sources;
    for (const auto& entry : fs::directory_iterator(web)) {
        if (entry.path().extension() == ".js") sources[entry.path().filename().string()] = read_file(entry.path());
    }
    const Imports imports = imports_of(sources);
    ASSERT_TRUE(imports.count("main.js") && imports.count("ground.js")) << web;
    EXPECT_FALSE(imports.at("main.js").empty()) << "the import lines were not read";
    for (const auto& [module, targets] : imports) {
        for (const auto& target : targets) EXPECT_TRUE(sources.count(target)) << module << " imports " << target;
    }
    EXPECT_EQ(joined(find_circle(imports)), "");
    EXPECT_EQ(imports.at("ground.js"), std::vector<std::string>()) << "the ground floor imports no module";
}

}  // namespace
}  // namespace nimbrel::test
