#pragma once
// Self-update of the desktop program: the manifest on the update server, the
// download with progress, the signature check with the built-in public key,
// the install over the running single-file build and the restart.
//
// The manifest (documented in the README) is a JSON object:
//   {"version": "1.0.13", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the text of the build's .minisig file (or its base64).
// The manifest itself is not signed: only what the signature vouches for, the
// bytes and the version and platform of its trusted comment, is relied on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "services/minisign.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace nimbrel {

// A semantic version (major.minor.patch, optional pre-release and build parts).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
};

// Reads "1.2.3", "1.2.3-beta.1+build.5"; a leading "v" is taken. None when malformed.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order of Semantic Versioning 2.0: <0, 0 or >0. Build parts do not count.
int compare_semver(const SemVer& a, const SemVer& b);

// The manifest's key for the build this program runs as, e.g. "linux-x86_64".
std::string update_platform();

// What one check needs; each entry point builds its own and keeps nothing.
struct Updater {
    std::shared_ptr<HttpClient> http;
    std::string endpoint;         // address of the manifest
    MinisignKey key;              // the only key whose signatures are installed
    std::string current_version;  // the running version
};

// An update offered by the manifest (its version is higher than the running one).
struct UpdateOffer {
    std::string version;
    std::string notes;     // empty when the manifest has none
    std::string pub_date;  // as written in the manifest, may be empty
    std::string url;       // the build for this platform
    std::string signature; // minisign signature text of that build
};

// The updater of this program: the configured endpoint and public key and the
// program's version. Fails with a Spanish text when either is unusable.
Result<Updater> build_updater(std::shared_ptr<HttpClient> http);

// Reads the manifest (blocking). None when it offers nothing newer.
Result<std::optional<UpdateOffer>> check_update(const Updater& updater);
// Reads a manifest text already fetched; the same rules as check_update.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, const std::string& current_version);

// Called from the download, one after another, on the downloading thread.
struct DownloadCallbacks {
    // One received piece of the build: its length and the Content-Length the
    // server announced (none when absent).
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
    // The last byte has arrived; the signature is checked next.
    std::function<void()> on_complete;
};

// Bounds of the transfers: neither the update server nor a redirect may keep
// the program waiting or growing without end.
inline constexpr std::uint64_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxBuildBytes = 512ull * 1024 * 1024;

#ifdef NIMBREL_TESTING
inline constexpr bool kLoopbackHttpUpdates = true;
#else
inline constexpr bool kLoopbackHttpUpdates = false;
#endif

// Whether the manifest or a build may be fetched from `url`, the first
// address and every redirect alike: https, or plain http to this machine when
// `loopback_http` (test builds).
bool update_address_allowed(std::string_view url, bool loopback_http = kLoopbackHttpUpdates);

// What the signature vouches for besides the bytes: the release signs each
// build with the trusted comment "version:<version> platform:<platform>"
// (other words may follow). The build is taken only when that version is the
// one offered and higher than the running one, and the platform is ours.
Status check_signed_identity(std::string_view trusted_comment, const std::string& offered_version,
                             const std::string& current_version, const std::string& platform = update_platform());

// The file an install replaces: the single-file build this program runs from
// (util/own_image.h), resolved. Fails with a Spanish text otherwise.
Result<std::filesystem::path> update_target();

// A new build written beside the file it is to replace (the same file
// system, so the rename is atomic): created exclusively, so a leftover or a
// planted file is never reused, and removed again unless it is put in place.
class NewBuildFile {
public:
    NewBuildFile() = default;
    NewBuildFile(const NewBuildFile&) = delete;
    NewBuildFile& operator=(const NewBuildFile&) = delete;
    ~NewBuildFile();

    Status open(const std::filesystem::path& target);
    Status write(std::string_view piece);
    int fd() const { return fd_; }
    // Mode 0755, flushed to disk, renamed over the target: the old build
    // stays whole until the new one is complete.
    Status put_in_place();

private:
    void discard();

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Downloads the offered build into `file` (blocking), then checks its
// signature and the version and platform the signature names. Fails with a
// Spanish text; `file` is then to be discarded.
Status download_update(const Updater& updater, const UpdateOffer& offer, const DownloadCallbacks& callbacks,
                       NewBuildFile& file);

// The download progress of one install: reports the whole-number percentage
// each time it changes (0 is taken as already reported). Callbacks need no lock.
class DownloadProgress {
public:
    explicit DownloadProgress(std::function<void(std::uint64_t)> report) : report_(std::move(report)) {}
    void on_chunk(std::size_t length, std::optional<std::uint64_t> total);

private:
    std::function<void(std::uint64_t)> report_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> last_percent_{0};
};

// The texts the user sees.
std::string update_check_error(const std::string& error);
inline constexpr const char* kAlreadyLatest = "Ya tienes la última versión de Nimbrel.";
inline constexpr const char* kInstallRunning = "Ya se está instalando una actualización de Nimbrel.";
// The answer of both commands in a copy that does not run from its
// single-file build (a system package, a build tree).
inline constexpr const char* kUpdatedBySystem = "Esta instalación se actualiza con el gestor de paquetes del sistema.";

// The `ajustes` key that keeps the version the last install put in place.
inline constexpr const char* kInstalledUpdateSetting = "actualizacion_instalada";

// Emits "update-status" {state, version, percent, message} to the page.
void emit_update_status(AppState& state, const std::string& version, const std::string& status,
                        std::optional<std::uint64_t> percent, const std::string& message);

// The manifest's answer for the page: {current, available, notes}. A copy
// that does not update itself asks nothing and fails with kUpdatedBySystem.
Task<Result<Json>> update_check(std::shared_ptr<AppState> state);

// Installs the offered update and restarts. Answers null only when the desktop
// returned from the restart (it does not in the real program).
Task<Result<Json>> update_install(std::shared_ptr<AppState> state);

// The install target and a new file beside it (a failure there is answered
// at once, without a notification or an event), then the notification,
// progress events, download, check, install, and the restart
// once no git work runs; the git lock stays taken from then on, as the process
// is about to be replaced. None when the restart was asked for; otherwise the
// failure text "No se pudo actualizar Nimbrel: {}" (or kInstallRunning, without
// any event, when another install of this process is under way).
Task<std::optional<std::string>> download_and_install(std::shared_ptr<AppState> state, Updater updater,
                                                      UpdateOffer offer);

// The start-up check: waits `delay`, then installs an offered update without
// asking. Failures go to stderr as "Actualización automática: {}". A copy that
// does not update itself does nothing.
Task<void> auto_update(std::shared_ptr<AppState> state,
                       std::chrono::milliseconds delay = std::chrono::seconds(3));

}  // namespace nimbrel
