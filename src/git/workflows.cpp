/*
 * Finds the workflows of a project that can be started by hand and describes them for the page.
 * Files are listed and read from HEAD of the first workflow folder that has any. Each file is
 * parsed by yaml-cpp's event parser, and Builder turns the events into a small shared-pointer
 * value tree, with bounds on size, nesting and copied-out text. parse_workflow_file requires a
 * manual-dispatch trigger and takes the name, the leading comment block as description, and the
 * declared inputs; it marks a name or file holding a danger word. parse_workflow keeps the
 * workflows that qualify and sorts them by lowercased name.
 */
#include "git/workflows.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <variant>

#include "git/project_lock.h"
#include "git/runner.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// Workflow files come from the repository, so their shape is not trusted:
// larger files are passed over, and nesting deeper than a real workflow ever
// needs stops the parse before the recursive parser can exhaust the stack.
constexpr std::size_t kMaxWorkflowBytes = 1024 * 1024;
constexpr std::size_t kMaxNesting = 64;
// Aliases let a small file name one large value many times; the texts copied
// out of one file are bounded so that such a file cannot exhaust memory.
constexpr std::size_t kMaxOutputBytes = 4 * kMaxWorkflowBytes;

// The order matters: the first folder whose listing yields a readable .yml/.yaml file is used, and
// the other folder is ignored.
constexpr std::array<std::string_view, 2> kWorkflowDirs = {".gitea/workflows/", ".github/workflows/"};
// Matched as substrings of the lowercased name or file name, so longer inflected forms of these
// stems match too.
constexpr std::array<std::string_view, 7> kDangerWords = {"elimin",    "borra",     "delete", "remove",
                                                          "uninstall", "desinstal", "destroy"};

// ---- A small YAML value layer ---------------------------------------------
// Children are shared, so an alias costs one pointer however large the value
// it names: alias bombs never expand.

struct YamlValue;
using YamlPtr = std::shared_ptr<const YamlValue>;

// A value under an application tag; core tags are resolved instead and never stored here.
struct YamlTagged {
    std::string tag;
    YamlPtr inner;
};

using YamlMapping = std::vector<std::pair<YamlPtr, YamlPtr>>;

// monostate is null. Integers are int64 when they fit, and uint64 only for positives above
// INT64_MAX.
struct YamlValue {
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<YamlPtr>,
                 YamlMapping, YamlTagged>
        data;
};

// Thrown from inside Builder's callbacks to stop the parse; parse_yaml_document's catch turns it
// into no document.
struct ParseAborted {};

// Peels any number of nested tags; null stays null.
const YamlValue* untag(const YamlValue* value) {
    while (value) {
        const auto* tagged = std::get_if<YamlTagged>(&value->data);
        if (!tagged) break;
        value = tagged->inner.get();
    }
    return value;
}

const std::string* as_string(const YamlValue* value) {
    return value ? std::get_if<std::string>(&value->data) : nullptr;
}

// The value of `key` in a mapping (tags of the value looked through).
const YamlValue* lookup(const YamlValue* value, const std::string& key) {
    const YamlValue* plain = untag(value);
    const auto* mapping = plain ? std::get_if<YamlMapping>(&plain->data) : nullptr;
    if (!mapping) return nullptr;
    for (const auto& [k, v] : *mapping)
        if (const auto* text = as_string(untag(k.get())); text && *text == key) return v.get();
    return nullptr;
}

// Fallback for the trigger when there is no "on" key: the value under a key that resolved to
// boolean true.
const YamlValue* lookup_true(const YamlValue* value) {
    const YamlValue* plain = untag(value);
    const auto* mapping = plain ? std::get_if<YamlMapping>(&plain->data) : nullptr;
    if (!mapping) return nullptr;
    for (const auto& [k, v] : *mapping) {
        const YamlValue* key = untag(k.get());
        if (const auto* flag = key ? std::get_if<bool>(&key->data) : nullptr; flag && *flag) return v.get();
    }
    return nullptr;
}

// False on empty input, so a lone "-" or "0x" never counts as a number.
bool all_of_chars(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// from_chars reads only the unsigned magnitude. "-9223372036854775808" has magnitude INT64_MAX+1
// and becomes INT64_MIN. "18446744073709551615" stays uint64. A value out of range returns none,
// and resolve_plain then reads it as a double.
std::optional<YamlValue> integer_value(std::string_view digits, int base, bool negative) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return YamlValue{static_cast<std::int64_t>(magnitude)};
        return YamlValue{magnitude};
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return YamlValue{-static_cast<std::int64_t>(magnitude)};
    if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return YamlValue{INT64_MIN};
    return std::nullopt;
}

// "1.", ".5" and "1e3" match; "e3", "." and "1e" do not.
bool is_float_text(std::string_view s) {
    // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Plain scalars follow the YAML 1.2 core schema: "on", "yes" and the like stay strings.
YamlValue resolve_plain(const std::string& text) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return YamlValue{};
    if (text == "true" || text == "True" || text == "TRUE") return YamlValue{true};
    if (text == "false" || text == "False" || text == "FALSE") return YamlValue{false};
    std::string_view s = text;
    bool negative = false;
    std::string_view body = s;
    // The sign is split off for decimal integers and infinities only; octal and hex must start
    // with "0", so "-0x1F" is not read as hex.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (all_of_chars(body, is_dec)) {
        if (auto v = integer_value(body, 10, negative)) return *v;
    } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of_chars(s.substr(2), is_oct)) {
        if (auto v = integer_value(s.substr(2), 8, false)) return *v;
    } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of_chars(s.substr(2), is_hex)) {
        if (auto v = integer_value(s.substr(2), 16, false)) return *v;
    }
    // Infinity takes the sign, e.g. "-.inf"; .nan only appears unsigned.
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return YamlValue{negative ? -HUGE_VAL : HUGE_VAL};
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlValue{std::nan("")};
    // Decimal runs too large for 64 bits land here: "99999999999999999999" becomes roughly 1e20.
    if (is_float_text(s) || all_of_chars(body, is_dec)) return YamlValue{std::strtod(text.c_str(), nullptr)};
    return YamlValue{text};
}

// yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one, so
// OnScalar resolves only "?" and keeps quoted "123" a string.
bool non_specific(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Builds one document from the parser's events with an explicit stack.
class Builder : public YAML::EventHandler {
public:
    // Set when a value is added with no open collection, that is, when the document's top node
    // completes.
    YamlPtr root;
    bool failed = false;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(std::make_shared<YamlValue>(), anchor); }

    // anchors_ gains an entry only when a node completes, so an alias to an enclosing collection
    // is not found. A found alias shares the same pointer and passes anchor 0, so it registers
    // nothing.
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An alias to a node still being built would make a cycle.
        if (it == anchors_.end()) throw ParseAborted{};
        add(it->second, 0);
    }

    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        YamlValue scalar = tag == "?" ? resolve_plain(value) : YamlValue{value};
        add(wrap(tag, std::make_shared<YamlValue>(std::move(scalar)), value, tag == "?"), anchor);
    }

    void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        // The frame starts with no children and no pending key; close() builds the collection from
        // them.
        open(Frame{tag, anchor, true, {}, {}, nullptr});
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Frame{tag, anchor, false, {}, {}, nullptr});
    }
    void OnMapEnd() override { close(); }

private:
    // Collects the children of one open sequence or mapping until its end event.
    struct Frame {
        std::string tag;
        YAML::anchor_t anchor;
        bool sequence;
        std::vector<YamlPtr> items;
        YamlMapping entries;
        YamlPtr pending_key;
    };

    std::vector<Frame> stack_;
    // A later node with the same anchor id replaces the earlier one for the aliases that follow.
    std::map<YAML::anchor_t, YamlPtr> anchors_;

    // !!str yields the source text even for a plain "42". The other core tags keep a plain scalar
    // as already resolved but resolve quoted text, so !!int "42" becomes the integer 42. Any other
    // tag wraps the value.
    static YamlPtr wrap(const std::string& tag, YamlPtr inner, const std::string& text, bool plain) {
        if (non_specific(tag)) return inner;
        static const std::string core = "tag:yaml.org,2002:";
        if (starts_with(tag, core)) {
            std::string_view kind = std::string_view(tag).substr(core.size());
            // Core tags say what the value is rather than wrap it.
            if (kind == "str") return std::make_shared<YamlValue>(YamlValue{text});
            if (kind == "seq" || kind == "map" || kind == "int" || kind == "float" || kind == "bool" ||
                kind == "null")
                return plain ? inner : std::make_shared<YamlValue>(resolve_plain(text));
        }
        return std::make_shared<YamlValue>(YamlValue{YamlTagged{tag, std::move(inner)}});
    }

    void open(Frame frame) {
        // Checked before pushing, so at most kMaxNesting collections are open at once.
        if (stack_.size() >= kMaxNesting) throw ParseAborted{};
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        auto value = std::make_shared<YamlValue>();
        if (frame.sequence)
            value->data = std::move(frame.items);
        else
            value->data = std::move(frame.entries);
        YamlPtr node = value;
        // Core tags on collections are dropped; only application tags wrap the collection.
        if (!non_specific(frame.tag) && !starts_with(frame.tag, "tag:yaml.org,2002:"))
            node = std::make_shared<YamlValue>(YamlValue{YamlTagged{frame.tag, std::move(node)}});
        add(std::move(node), frame.anchor);
    }

    // A mapping frame alternates key and value through pending_key. The anchor is registered only
    // now, when the value is complete.
    void add(YamlPtr value, YAML::anchor_t anchor) {
        if (anchor != 0) anchors_[anchor] = value;
        if (stack_.empty()) {
            root = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        if (top.sequence) {
            top.items.push_back(std::move(value));
        } else if (!top.pending_key) {
            top.pending_key = std::move(value);
        } else {
            top.entries.emplace_back(std::move(top.pending_key), std::move(value));
            top.pending_key = nullptr;
        }
    }
};

// One YAML document, or none (no document, several documents, a syntax
// error, or a shape beyond the bounds above).
YamlPtr parse_yaml_document(const std::string& content) {
    // Size is checked before parsing, so an oversized file costs nothing.
    if (content.size() > kMaxWorkflowBytes) return nullptr;
    try {
        std::istringstream input(content);
        YAML::Parser parser(input);
        Builder builder;
        // A stream with no document, or one that yields no root, counts as none.
        if (!parser.HandleNextDocument(builder) || !builder.root) return nullptr;
        Builder rest;
        // A separate builder only detects a second document; its content is thrown away.
        if (parser.HandleNextDocument(rest)) return nullptr;
        return builder.root;
    } catch (...) {
        // Parser exceptions, the parser's own depth guard and ParseAborted
        // all mean the same here: the file is passed over.
        return nullptr;
    }
}

std::string format_double(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    char buffer[64];
    // to_chars gives the shortest text that reads back to the same double, e.g. 1.5 gives "1.5"; a
    // failure gives an empty text.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
}

// Tags are not looked through here: a tagged, null, sequence or mapping value gives an empty text.
std::string yaml_scalar_text(const YamlValue* value) {
    if (!value) return {};
    if (const auto* b = std::get_if<bool>(&value->data)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int64_t>(&value->data)) return std::to_string(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&value->data)) return std::to_string(*u);
    if (const auto* d = std::get_if<double>(&value->data)) return format_double(*d);
    if (const auto* s = std::get_if<std::string>(&value->data)) return *s;
    return {};
}

// Counts the texts taken out of one file (each text costs at least one unit,
// so long lists of empty texts count too).
class OutputBudget {
public:
    // Each text costs its length plus one; with 10 units left, "abc" leaves 6. Once exceeded, the
    // budget refuses every later text.
    bool take(std::string_view text) {
        if (exceeded || text.size() + 1 > left_) {
            exceeded = true;
            return false;
        }
        left_ -= text.size() + 1;
        return true;
    }
    bool exceeded = false;

private:
    std::size_t left_ = kMaxOutputBytes;
};

// A key that is not a string skips the input without touching the budget; parse_workflow_file
// tells the two kinds of none apart by `exceeded`. type defaults to "string", and required is read
// only when it is a boolean.
std::optional<WorkflowInput> read_workflow_input(const YamlValue* key, const YamlValue* value,
                                                 OutputBudget& budget) {
    const auto* name = as_string(untag(key));
    if (!name) return std::nullopt;
    WorkflowInput input;
    input.name = *name;
    const auto* kind = as_string(untag(lookup(value, "type")));
    input.kind = kind ? *kind : "string";
    if (const YamlValue* options = untag(lookup(value, "options")))
        if (const auto* items = std::get_if<std::vector<YamlPtr>>(&options->data))
            for (const auto& item : *items) {
                // An option that is not a scalar becomes an empty text, which still costs one
                // unit.
                std::string text = yaml_scalar_text(item.get());
                if (!budget.take(text)) return std::nullopt;
                input.options.push_back(std::move(text));
            }
    if (const auto* description = as_string(untag(lookup(value, "description")))) input.description = *description;
    if (const YamlValue* required = untag(lookup(value, "required")))
        if (const auto* flag = std::get_if<bool>(&required->data)) input.required = *flag;
    // Looked up without untagging, so a tagged default comes out empty.
    input.default_value = yaml_scalar_text(lookup(value, "default"));
    if (!budget.take(input.name) || !budget.take(input.kind) || !budget.take(input.description) ||
        !budget.take(input.default_value))
        return std::nullopt;
    return input;
}

// Whether the trigger allows a manual start; the settings (possibly null) when it does.
std::optional<const YamlValue*> dispatch_settings(const YamlValue* trigger) {
    static const std::string kDispatch = "workflow_dispatch";
    if (const auto* text = as_string(trigger); text && *text == kDispatch) return nullptr;
    if (const auto* items = std::get_if<std::vector<YamlPtr>>(&trigger->data)) {
        for (const auto& item : *items)
            if (const auto* text = as_string(untag(item.get())); text && *text == kDispatch) return nullptr;
        return std::nullopt;
    }
    if (std::holds_alternative<YamlMapping>(trigger->data)) {
        for (const auto& [k, v] : std::get<YamlMapping>(trigger->data))
            if (const auto* text = as_string(untag(k.get())); text && *text == kDispatch) return v.get();
    }
    return std::nullopt;
}

std::string leading_description(const std::string& content) {
    std::vector<std::string> collected;
    // Reads only the top of the file: comment lines collect, blank lines are skipped, and "name:"
    // is skipped only before any comment. Any other line stops the walk.
    for_each_line(content, [&](std::string_view raw) {
        const std::string line = trim(raw);
        if (starts_with(line, "#")) {
            collected.push_back(trim(std::string_view(line).substr(1)));
        } else if (line.empty()) {
            // blank lines neither end nor add to the description
        } else if (starts_with(line, "name:") && collected.empty()) {
            // the display name may stand above the comments
        } else {
            return false;
        }
        return true;
    });
    // Comment texts are joined with single spaces and empty ones dropped: "# Publica", "#", "# la
    // web" gives "Publica la web".
    std::string description;
    for (const auto& text : collected) {
        if (text.empty()) continue;
        if (!description.empty()) description += ' ';
        description += text;
    }
    return description;
}

// The workflow file at `path` in HEAD; none when it is no .yml/.yaml file or
// cannot be read.
std::optional<WorkflowFile> git_show_head_file(const GitIdentity& identity, const std::string& folder,
                                               const std::string& path) {
    if (!ends_with(path, ".yml") && !ends_with(path, ".yaml")) return std::nullopt;
    // A failed show drops just this file; the listing goes on with the others.
    auto shown = run_git(identity, folder, {"show", "HEAD:" + path});
    if (!shown) return std::nullopt;
    auto slash = path.rfind('/');
    // The file is named by the part after the last slash, which is what `file` reports to the
    // page.
    return WorkflowFile{slash == std::string::npos ? path : path.substr(slash + 1), std::move(shown).value()};
}

// The files of the first workflow folder that has any.
std::vector<WorkflowFile> read_workflow_files(const GitIdentity& identity, const std::string& folder) {
    for (std::string_view dir : kWorkflowDirs) {
        // NUL-separated, so that a name git would quote comes back as it is.
        auto listing = run_git(identity, folder, {"ls-tree", "--name-only", "-z", "HEAD", "--", std::string(dir)});
        // A folder git cannot list is passed over, as is one with no readable .yml/.yaml file.
        if (!listing) continue;
        std::vector<WorkflowFile> files;
        for (const std::string& path : split_nul(listing.value()))
            if (auto file = git_show_head_file(identity, folder, path)) files.push_back(std::move(*file));
        if (!files.empty()) return files;
    }
    return {};
}

}  // namespace

bool is_dangerous_workflow(std::string_view text) {
    std::string lowered = to_lower(text);
    return std::any_of(kDangerWords.begin(), kDangerWords.end(),
                       [&](std::string_view word) { return contains(lowered, word); });
}

Json workflow_input_to_json(const WorkflowInput& input) {
    return Json{{"name", input.name},
                {"description", input.description},
                {"required", input.required},
                {"default", input.default_value},
                {"kind", input.kind},
                {"options", input.options}};
}

Json workflow_to_json(const Workflow& workflow) {
    Json inputs = Json::array();
    for (const auto& input : workflow.inputs) inputs.push_back(workflow_input_to_json(input));
    return Json{{"file", workflow.file},
                {"name", workflow.name},
                {"inputs", std::move(inputs)},
                {"danger", workflow.danger},
                {"description", workflow.description}};
}

std::vector<WorkflowFile> list_workflow_files(const GitIdentity& identity, const std::string& folder) {
    // This read takes no lock, so that it can run beside a long operation;
    // meanwhile the status pass may move the git directory out of the folder
    // into the history folder (once, and only that way). A read the move may
    // have cut off or sent elsewhere is made again from the new place.
    for (int attempt = 0;; ++attempt) {
        const fs::path git_dir = project_git_dir(folder);
        auto files = read_workflow_files(identity, folder);
        // At most two reads. The second read is returned without checking again, because the move
        // happens only once.
        if (attempt > 0 || project_git_dir(folder) == git_dir) return files;
    }
}

std::optional<Workflow> parse_workflow_file(const WorkflowFile& file) {
    YamlPtr document = parse_yaml_document(file.content);
    if (!document) return std::nullopt;
    // "on" is tried first; a key that resolved to true is the fallback.
    const YamlValue* trigger = lookup(document.get(), "on");
    if (!trigger) trigger = lookup_true(document.get());
    if (!trigger) return std::nullopt;
    auto settings = dispatch_settings(trigger);
    if (!settings) return std::nullopt;

    Workflow workflow;
    workflow.file = file.name;
    const auto* name = as_string(untag(lookup(document.get(), "name")));
    // Without a string name, the file name stands in both for display and for the sort key.
    workflow.name = name ? *name : file.name;
    workflow.danger = is_dangerous_workflow(workflow.name) || is_dangerous_workflow(workflow.file);
    workflow.description = leading_description(file.content);
    OutputBudget budget;
    // The name is charged first, so a huge name alone discards the workflow.
    if (!budget.take(workflow.name)) return std::nullopt;
    if (const YamlValue* inputs = untag(lookup(*settings, "inputs")))
        if (const auto* entries = std::get_if<YamlMapping>(&inputs->data))
            for (const auto& [key, value] : *entries) {
                auto input = read_workflow_input(key.get(), value.get(), budget);
                // An exceeded budget discards the whole workflow, while an input with a non-string
                // key is just left out.
                if (budget.exceeded) return std::nullopt;
                if (input) workflow.inputs.push_back(std::move(*input));
            }
    return workflow;
}

std::vector<Workflow> parse_workflow(std::vector<WorkflowFile> files) {
    std::vector<std::pair<std::string, Workflow>> keyed;
    for (const auto& file : files)
        if (auto workflow = parse_workflow_file(file)) {
            std::string key = to_lower(workflow->name);
            keyed.emplace_back(std::move(key), std::move(*workflow));
        }
    // Stable, so workflows with names that are equal once lowercased keep their listing order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Workflow> result;
    result.reserve(keyed.size());
    for (auto& [key, workflow] : keyed) result.push_back(std::move(workflow));
    return result;
}

}  // namespace nimbrel
