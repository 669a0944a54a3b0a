/*
 * Orders version names by their numbers, proposes the next patch, minor and major names from the
 * newest numbered tag, and publishes a version as an annotated tag pushed to origin.
 * version_numbers feeds both version_newer and propose_versions, so both ignore any letters
 * between the numbers. Publishing first checks the name with git and only then takes the project
 * lock. It fetches origin's tags so that a name already published there is refused, then tags and
 * pushes, and deletes the local tag again when the push fails.
 */
#include "git/versions.h"

#include <algorithm>
#include <limits>

#include "git/operations.h"
#include "git/project_lock.h"
#include "util/text.h"

namespace nimbrel {

namespace {

constexpr const char* kInvalidVersion = "Ese nombre de versión no es válido.";

// A proposal never wraps around to 0: the largest number stays the largest.
std::uint64_t next(std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace

// A non-array leaves `index` untouched. Elements that are not objects, or have no non-empty string
// "name", are skipped, and `index` moves past them too, so calling again with the same `index`
// continues the walk.
std::optional<std::string> read_tag_name(const Json& elements, std::size_t& index) {
    if (!elements.is_array()) return std::nullopt;
    while (index < elements.size()) {
        const Json& element = elements[index++];
        if (!element.is_object()) continue;
        auto name = element.find("name");
        if (name != element.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            return name->get<std::string>();
    }
    return std::nullopt;
}

std::vector<std::uint64_t> version_numbers(std::string_view version) {
    std::size_t i = 0;
    while (i < version.size() && (version[i] == 'v' || version[i] == 'V')) ++i;
    std::vector<std::uint64_t> numbers;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool overflow = false;
        for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
            auto digit = static_cast<std::uint64_t>(version[i] - '0');
            // value*10+digit fits exactly when value <= (max-digit)/10 in integer division. Once
            // the run has overflowed, its remaining digits are still consumed but ignored.
            if (overflow || value > (kMax - digit) / 10) {
                overflow = true;
                continue;
            }
            value = value * 10 + digit;
        }
        numbers.push_back(overflow ? 0 : value);
    }
    return numbers;
}

bool version_newer(std::string_view a, std::string_view b) {
    auto na = version_numbers(a);
    auto nb = version_numbers(b);
    // "v1.10" against "v1.9": 1 equals 1, then 10 > 9, so it is newer. When all shared numbers are
    // equal, the longer list wins: "1.2.0" is newer than "1.2".
    for (std::size_t i = 0; i < na.size() && i < nb.size(); ++i)
        if (na[i] != nb[i]) return na[i] > nb[i];
    if (na.size() != nb.size()) return na.size() > nb.size();
    // Same numbers: "v1.0" beats "V1.0" because 'v' sorts after 'V'; equal names are not newer.
    return a > b;  // byte order (string_view compares as unsigned char)
}

Json to_json(const VersionProposal& proposal) {
    Json j = Json::object();
    j["latest"] = proposal.latest ? Json(*proposal.latest) : Json(nullptr);
    j["patch"] = proposal.patch;
    j["minor"] = proposal.minor;
    j["major"] = proposal.major;
    return j;
}

VersionProposal propose_versions(const std::vector<std::string>& tags) {
    VersionProposal proposal;
    std::vector<std::uint64_t> numbers;
    // The first tag holding any number becomes latest. When none does, `numbers` ends empty and
    // the proposals start from 0.0.0: v0.0.1, v0.1.0, v1.0.0.
    for (const auto& tag : tags) {
        numbers = version_numbers(tag);
        if (!numbers.empty()) {
            proposal.latest = tag;
            break;
        }
    }
    // The prefix follows latest's first letter; with no latest it stays "v".
    std::string prefix = "v";
    if (proposal.latest && !(starts_with(*proposal.latest, "v") || starts_with(*proposal.latest, "V")))
        prefix.clear();
    // Pads to three numbers and ignores any beyond the third: "2.1" gives "2.1.1", "2.2.0" and
    // "3.0.0".
    numbers.resize(std::max<std::size_t>(numbers.size(), 3), 0);
    const auto major = numbers[0], minor = numbers[1], patch = numbers[2];
    auto text = [](std::uint64_t n) { return std::to_string(n); };
    proposal.patch = prefix + text(major) + "." + text(minor) + "." + text(next(patch));
    proposal.minor = prefix + text(major) + "." + text(next(minor)) + ".0";
    proposal.major = prefix + text(next(major)) + ".0.0";
    return proposal;
}

GitResult<OpResult> git_publish_version(const GitIdentity& id, const std::string& folder,
                                        const std::string& raw_version, const std::string& notes) {
    const std::string version = trim(raw_version);
    // A name starting with "-" is a valid tag ref but would reach `git tag` as an option.
    if (version.empty() || looks_like_option(version)) return fail(kInvalidVersion);
    const std::string ref = "refs/tags/" + version;
    // A check that could not run says why, not that the name is wrong.
    auto checked = git_command(id, folder, {"check-ref-format", ref});
    if (!checked.ok()) return checked.failure();
    if (checked->status != 0) return fail(kInvalidVersion);
    // The lock is taken only after both name checks, so a bad name is refused without waiting for
    // it.
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    (void)fetch_origin_tags(id, folder);
    if (git_ok(id, folder, {"rev-parse", "--verify", "--quiet", ref}))
        return fail("La versión " + version + " ya existe.");

    std::string message = trim(notes);
    if (message.empty()) message = "Versión " + version;
    // -a makes an annotated tag of HEAD that carries the message.
    auto tagged = run_git(id, folder, {"tag", "-a", version, "-m", message});
    if (!tagged.ok()) return tagged.failure();
    auto pushed = run_git(id, folder, {"push", "origin", ref});
    if (!pushed.ok()) {
        (void)run_git(id, folder, {"tag", "-d", version});
        return pushed.failure();
    }
    return OpResult::success("Versión " + version + " publicada.");
}

}  // namespace nimbrel
