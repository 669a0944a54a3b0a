/*
 * Checks the update server's manifest, downloads a newer build and installs it over the
 * single-file program, then asks the desktop to restart. Every entry point starts with
 * build_and_check, which refuses copies that do not run from their own image before any network
 * request, then builds an Updater and reads the manifest through a bounded request.
 * download_and_install runs a fixed order on the blocking pool: reserve the target and a new file
 * beside it, download while writing and reporting progress, verify the signature and its trusted
 * comment, rename over the target, record the version, then restart holding the git lock. The
 * process-wide g_installing flag admits one install at a time.
 */
#include "services/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lib/store.h"
#include "services/refresh.h"
#include "util/build_config.h"
#include "util/os_error.h"
#include "util/own_image.h"
#include "util/text.h"
#include "util/test_knobs.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// True only for a non-empty run of ASCII digits, so "" and "1a" both fail.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters allowed in pre-release and build identifiers; empty identifiers, as in "1.2.3-"
// or "1.2.3-a..b", fail here.
bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Splits on every dot and keeps empty parts: "1.2.3" gives three parts, "1..3" gives "1", "" and
// "3", and "" gives one empty part, so callers reject these by count or content.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// A version number part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // Rejects "01" and "007" but accepts "0".
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    const std::uint64_t n = parse_u64(s);
    if (n == 0 && s != "0") return std::nullopt;  // overflow
    return n;
}

// The figures below which a transfer counts as stalled; test builds may
// shorten them so that a stall ends within seconds.
struct LowSpeed {
    std::uint32_t bytes = 1024;
    std::chrono::seconds time{60};
};

// Starts from the defaults and replaces each figure that a test knob sets; the byte figure is
// narrowed to 32 bits.
LowSpeed low_speed() {
    LowSpeed figures;
    if (auto v = test_knob_number("NIMBREL_UPDATE_LOW_SPEED_LIMIT")) figures.bytes = static_cast<std::uint32_t>(*v);
    if (auto v = test_knob_number("NIMBREL_UPDATE_LOW_SPEED_TIME")) figures.time = std::chrono::seconds(*v);
    return figures;
}

// A request to the update server or to where it sends us: no overall time
// limit (a large build on a slow line takes long), but a bounded body, a
// connect time-out, an end to stalls and each redirect checked.
HttpRequest bounded_request(const std::string& url, std::uint64_t max_body) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(0);
    request.max_body = max_body;
    request.max_headers = 64 * 1024;
    request.connect_timeout = std::chrono::seconds(30);
    const LowSpeed figures = low_speed();
    request.low_speed_bytes = figures.bytes;
    request.low_speed_time = figures.time;
    // Each redirect target must pass the same address rule as the first address, so an https
    // address cannot send the transfer on to plain http.
    request.follow_redirect = [](const std::string& to) { return update_address_allowed(to); };
    return request;
}

// What the user reads when a bounded transfer fails: our own text for each
// bound, the transport failure's Spanish words after `other` for anything else.
struct TransferTexts {
    std::string too_large, stalled, redirected, other;
};

// Connect and Other share the generic text: a refused connection, for example, yields `other`
// followed by the transport's own words.
std::string transfer_failure(const HttpError& error, const TransferTexts& texts) {
    switch (error.kind) {
        case HttpErrorKind::TooLarge: return texts.too_large;
        case HttpErrorKind::Timeout: return texts.stalled;
        case HttpErrorKind::Redirect: return texts.redirected;
        case HttpErrorKind::Connect:
        case HttpErrorKind::Other: break;
    }
    return texts.other + http_failure_words(error);
}

// Strips a single leading "v": "v1.2.3" becomes "1.2.3", "vv1" becomes "v1".
std::string without_v(std::string_view version) {
    if (starts_with(version, "v")) version.remove_prefix(1);
    return std::string(version);
}

// The value of the first "<key>:<value>" word of a trusted comment.
std::optional<std::string> comment_word(std::string_view comment, std::string_view key) {
    // Walks whitespace-separated words in order and returns on the first match: in "version:1.0.13
    // platform:linux-x86_64" the key "platform" yields "linux-x86_64". A word "version:" with
    // nothing after the colon is skipped, and "versions:1" does not match because the key must be
    // followed directly by ':'.
    while (!comment.empty()) {
        const auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        const std::string_view word = comment.substr(0, comment.find_first_of(" \t"));
        comment.remove_prefix(word.size());
        if (word.size() > key.size() + 1 && starts_with(word, key) && word[key.size()] == ':')
            return std::string(word.substr(key.size() + 1));
    }
    return std::nullopt;
}

// Only 2xx counts; any other status, 3xx included, is a failure.
bool is_success(long status) { return status >= 200 && status < 300; }

// Only a copy that runs from its single-file build replaces its own file;
// any other install (a system package, a build tree) is updated by whoever
// installed it, and is not offered anything.
bool updates_itself() { return own_app_image().has_value(); }

// Builds the updater and reads the manifest; failures already carry the
// check's failure text.
Result<std::pair<Updater, std::optional<UpdateOffer>>> build_and_check(const std::shared_ptr<HttpClient>& http) {
    // Checked first, so a copy installed some other way makes no network request at all.
    if (!updates_itself()) return fail(kUpdatedBySystem);
    auto updater = build_updater(http);
    // Both failures get update_check_error's prefix here, so callers pass the text on as it is.
    if (!updater) return fail(update_check_error(updater.error()));
    auto offer = check_update(*updater);
    if (!offer) return fail(update_check_error(offer.error()));
    return std::pair{std::move(*updater), std::move(*offer)};
}

// Writes one prefixed line to stderr and flushes it.
void report_auto_update(const std::string& text) {
    const std::string line = "Actualización automática: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Keeps the version just installed, so the start-up check of the build it put
// in place does not install it again when that build still reports an older
// version. A failure only loses that protection.
void remember_installed(const fs::path& store, const std::string& version) {
    // Opens the store and upserts one row keyed by kInstalledUpdateSetting, so a later install
    // overwrites the earlier version; without a connection nothing is recorded and nothing is
    // reported.
    auto conn = open_connection(store);
    if (!conn) return;
    (void)conn->exec("INSERT INTO ajustes (clave, valor) VALUES (?1, ?2) ON CONFLICT(clave) DO UPDATE SET valor = ?2",
                     {kInstalledUpdateSetting, version});
}

// One install at a time in this process: a second one would download again
// and rename over the build the first one is writing.
std::atomic<bool> g_installing{false};

}  // namespace

// Strips the build part after '+' first, so a '-' inside it, as in "1.2.3+build-5", is not read as
// a pre-release. Build identifiers are only validated and then dropped; pre-release identifiers
// are kept, and a numeric one with a leading zero, as in "1.2.3-01", is rejected.
std::optional<SemVer> parse_semver(std::string_view text) {
    if (starts_with(text, "v")) text.remove_prefix(1);
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split_dots(text.substr(plus + 1)))
            if (!identifier_chars(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            if (!identifier_chars(part) || (all_digits(part) && !numeric_part(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Compares the core numbers in order, then the pre-release lists; for example 1.0.0-alpha <
// 1.0.0-alpha.1 < 1.0.0-alpha.beta < 1.0.0-beta.2 < 1.0.0-beta.11 < 1.0.0-rc.1 < 1.0.0.
int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        if (an && bn) {
            // parse_semver only admits numeric identifiers that fit in 64 bits, so these compare
            // by value: "2" ranks below "11".
            if (int c = cmp(parse_u64(a.pre[i]), parse_u64(b.pre[i]))) return c;
        } else if (an != bn) {
            return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = a.pre[i].compare(b.pre[i])) {
            // Alphanumeric identifiers compare by bytes, so "alpha" < "beta" and "Beta" < "alpha".
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal the longer list ranks higher, so "alpha" < "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

// The key is fixed at compile time from the target architecture; an unlisted one gets
// "linux-unknown", which a manifest would have to list to offer anything.
std::string update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

// Checks run in order: client present, endpoint address allowed, key text not blank, key
// parseable; the first failure is returned with its own text. The Updater carries the running
// program's version.
Result<Updater> build_updater(std::shared_ptr<HttpClient> http) {
    if (!http) return fail("no se pudo iniciar el cliente HTTP");
    std::string endpoint = update_url();
    if (!update_address_allowed(endpoint)) return fail("la dirección del servidor de actualizaciones no es válida");
    const std::string key_text = update_public_key();
    if (is_blank(key_text)) return fail("esta versión no trae la clave pública que comprueba las actualizaciones");
    auto key = parse_minisign_key(key_text);
    if (!key) return key.failure();
    return Updater{std::move(http), std::move(endpoint), *key, app_version()};
}

// The manifest must be a JSON object with a string "version" that parses as semver; otherwise it
// is reported as malformed.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, const std::string& current_version) {
    const std::string malformed = "el servidor de actualizaciones no devolvió un aviso de versión válido";
    const auto manifest = json_parse(text);
    if (!manifest || !manifest->is_object()) return fail(malformed);
    const auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) return fail(malformed);
    const auto offered = parse_semver(version->get<std::string>());
    if (!offered) return fail("el aviso de versión trae un número de versión no válido");
    const auto current = parse_semver(current_version);
    // A manifest offering nothing newer is answered here, before the platform entry is read, so it
    // need not list this platform. When the running version does not parse, no comparison is made
    // and any valid version is offered.
    if (current && compare_semver(*offered, *current) <= 0) return std::optional<UpdateOffer>();

    UpdateOffer offer;
    // The offered version is the manifest's text minus a leading "v"; notes and pub_date stay
    // empty when absent or not strings.
    offer.version = without_v(version->get<std::string>());
    if (auto notes = manifest->find("notes"); notes != manifest->end() && notes->is_string())
        offer.notes = notes->get<std::string>();
    if (auto date = manifest->find("pub_date"); date != manifest->end() && date->is_string())
        offer.pub_date = date->get<std::string>();
    const std::string platform = update_platform();
    const auto platforms = manifest->find("platforms");
    // A missing platform map or entry fails with the platform named, e.g. "linux-aarch64".
    if (platforms == manifest->end() || !platforms->is_object() || !platforms->contains(platform) ||
        !(*platforms)[platform].is_object())
        return fail("el aviso de versión no trae ninguna descarga para " + platform);
    const auto& entry = (*platforms)[platform];
    if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
        return fail(malformed);
    offer.url = entry["url"].get<std::string>();
    offer.signature = entry["signature"].get<std::string>();
    // The download address obeys the same rule as the manifest's; the signature is only checked
    // after the download.
    if (!update_address_allowed(offer.url)) return fail("la dirección de descarga de la actualización no es válida");
    return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_update(const Updater& updater) {
    // The body is capped at kMaxManifestBytes and JSON is asked for.
    HttpRequest request = bounded_request(updater.endpoint, kMaxManifestBytes);
    request.headers = {{"Accept", "application/json"}};
    auto response = updater.http->send(request);
    if (!response) {
        // kMaxManifestBytes >> 10 turns 65536 bytes into "64 KiB" for the message.
        const std::string ceiling = std::to_string(kMaxManifestBytes >> 10) + " KiB";
        return fail(transfer_failure(
            response.error(), {"el aviso de versión del servidor de actualizaciones pasa de " + ceiling,
                               "el servidor de actualizaciones no respondió a tiempo",
                               "el servidor de actualizaciones redirigió a una dirección no segura",
                               "no se pudo contactar con el servidor de actualizaciones: "}));
    }
    if (!is_success(response->status))
        return fail("el servidor de actualizaciones respondió " + std::to_string(response->status));
    return read_manifest(response->body, updater.current_version);
}

bool update_address_allowed(std::string_view url, bool loopback_http) {
    return starts_with(url, "https://") || (loopback_http && starts_with(url, "http://") && is_loopback_url(url));
}

// Reads both words from the trusted comment. Versions are compared after stripping a leading "v",
// so a signature of "v1.0.13" matches an offer of "1.0.13"; the platform must match exactly. The
// newer-than-running rule is skipped when the running version does not parse.
Status check_signed_identity(std::string_view trusted_comment, const std::string& offered_version,
                             const std::string& current_version, const std::string& platform) {
    const auto version = comment_word(trusted_comment, "version");
    const auto signed_version = version ? parse_semver(*version) : std::nullopt;
    if (!signed_version) return fail("la firma no indica la versión de la actualización");
    if (without_v(*version) != without_v(offered_version))
        return fail("la firma no corresponde a esta versión (está firmada como " + without_v(*version) + ")");
    const auto current = parse_semver(current_version);
    if (current && compare_semver(*signed_version, *current) <= 0)
        return fail("la versión firmada no es más nueva que la que usas");
    const auto signed_platform = comment_word(trusted_comment, "platform");
    if (!signed_platform) return fail("la firma no indica para qué sistema es la actualización");
    if (*signed_platform != platform) return fail("la actualización firmada es para otro sistema");
    return {};
}

// canonical resolves symlinks, so the rename replaces the real file and not a link to it; the
// result must be a regular file.
Result<fs::path> update_target() {
    const auto image = own_app_image();
    if (!image)
        return fail("esta copia de Nimbrel no se puede actualizar sola (no se ejecuta desde su archivo AppImage)");
    std::error_code ec;
    fs::path target = fs::canonical(*image, ec);
    if (ec || !fs::is_regular_file(target, ec))
        return fail("no se encuentra el archivo del programa (" + image->string() + ")");
    return target;
}

// A new file that was not put in place is closed and unlinked on destruction, also when a
// coroutine returns early.
NewBuildFile::~NewBuildFile() { discard(); }

// Idempotent: the fields are reset, so a second call, or the destructor after put_in_place cleared
// path_, does nothing.
void NewBuildFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
}

// Discards any earlier file first. Names are hidden, beside the target and unique per process and
// attempt: for "/apps/x.bin" and pid 4242 the first try is "/apps/.x.bin.nuevo-4242-0". O_EXCL and
// O_NOFOLLOW refuse existing files and links; only EEXIST moves on to the next of up to 100
// attempts, any other error stops at once.
Status NewBuildFile::open(const fs::path& target) {
    discard();
    target_ = target;
    const fs::path dir = target.parent_path();
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        const fs::path name = dir / ("." + target.filename().string() + ".nuevo-" + std::to_string(getpid()) + "-" +
                                     std::to_string(attempt));
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
        if (fd_ >= 0) path_ = name;
        else if (errno != EEXIST) break;
    }
    if (fd_ < 0) return fail("no se pudo crear la versión nueva en " + dir.string() + ": " + os_error_words(errno));
    return {};
}

// Loops until the whole piece is written, since write may take less; EINTR retries, and a
// zero-byte write is reported as EIO.
Status NewBuildFile::write(std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t n = ::write(fd_, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("no se pudo escribir la versión nueva: " + os_error_words(n < 0 ? errno : EIO));
        piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status NewBuildFile::put_in_place() {
    // errno is saved before discard, whose close and unlink could overwrite it.
    auto failed = [&](const std::string& what) -> Status {
        const int err = errno;
        discard();
        return fail(what + ": " + os_error_words(err));
    };
    // The creation mode passed through the umask; the build must be runnable by all.
    if (::fchmod(fd_, 0755) != 0) return failed("no se pudo hacer ejecutable la versión nueva");
    if (::fsync(fd_) != 0) return failed("no se pudo guardar la versión nueva en el disco");
    // fd_ is cleared before close, so a failed close does not make discard close the descriptor
    // again.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failed("no se pudo guardar la versión nueva en el disco");
    if (::rename(path_.c_str(), target_.c_str()) != 0) return failed("no se pudo sustituir " + target_.string());
    // From here path_ names nothing, so discard and the destructor unlink nothing.
    path_.clear();
    // Makes the rename itself durable; the build is already replaced, so a
    // failure here changes nothing for the caller.
    if (const int dfd = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status download_update(const Updater& updater, const UpdateOffer& offer, const DownloadCallbacks& callbacks,
                       NewBuildFile& file) {
    // Each body piece goes straight into the new file rather than memory, up to kMaxBuildBytes.
    HttpRequest request = bounded_request(offer.url, kMaxBuildBytes);
    Status written;
    request.on_body = [&](std::string_view piece, std::optional<std::uint64_t> total) {
        written = file.write(piece);
        // Returning false stops the transfer when the disk write fails.
        if (!written) return false;
        if (callbacks.on_chunk) callbacks.on_chunk(piece.size(), total);
        return true;
    };
    auto response = updater.http->send(request);
    // A write failure is reported first: it is why the transfer stopped, and more precise than the
    // transport error that follows.
    if (!written) return written;
    if (!response) {
        // kMaxBuildBytes >> 20 gives "512 MiB" for the message.
        const std::string ceiling = std::to_string(kMaxBuildBytes >> 20) + " MiB";
        return fail(transfer_failure(
            response.error(), {"la descarga pasa de " + ceiling + ", más de lo que puede ocupar una versión",
                               "la descarga se interrumpió: el servidor dejó de enviar datos",
                               "la descarga se redirigió a una dirección no segura", "falló la descarga: "}));
    }
    if (!is_success(response->status))
        return fail("el servidor respondió " + std::to_string(response->status) + " a la descarga");
    if (callbacks.on_complete) callbacks.on_complete();
    // The signature is checked over the bytes already in the file, read through its still-open
    // descriptor; the trusted comment it returns must then name the offered version and this
    // platform.
    const auto comment = verify_minisign_file(updater.key, offer.signature, file.fd());
    if (!comment) return comment.failure();
    return check_signed_identity(*comment, offer.version, updater.current_version);
}

void DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
    // fetch_add returns the old count, so length is added to get the new total received.
    const std::uint64_t received = received_.fetch_add(length) + length;
    if (!total || *total == 0) return;
    // With a total of 2000, 500 received gives 25; reaching or passing the total gives 100. Only a
    // changed percentage is reported, so many small pieces within one percent make one report.
    const std::uint64_t percent = received >= *total ? 100 : std::min<std::uint64_t>(received * 100 / *total, 100);
    if (last_percent_.exchange(percent) != percent) report_(percent);
}

std::string update_check_error(const std::string& error) {
    return "No se pudo comprobar si hay una versión nueva de Nimbrel: " + error;
}

// Does nothing without a desktop. The payload and ui are captured by value, so the emit can run
// later on the main thread whatever thread called this.
void emit_update_status(AppState& state, const std::string& version, const std::string& status,
                        std::optional<std::uint64_t> percent, const std::string& message) {
    if (!state.ui) return;
    Json payload = Json::object();
    payload["state"] = status;
    payload["version"] = version;
    payload["percent"] = percent ? Json(*percent) : Json(nullptr);
    payload["message"] = message;
    auto ui = state.ui;
    ui->run_on_main([ui, payload = std::move(payload)] { ui->emit("update-status", payload); });
}

// The check blocks, so it runs on the blocking pool; "available" is null and "notes" empty when
// nothing newer is offered.
Task<Result<Json>> update_check(std::shared_ptr<AppState> state) {
    auto job = [state] { return build_and_check(state->http); };
    auto checked = co_await run_blocking(std::move(job));
    if (!checked) co_return checked.failure();
    Json info = Json::object();
    info["current"] = checked->first.current_version;
    const auto& offer = checked->second;
    info["available"] = offer ? Json(offer->version) : Json(nullptr);
    info["notes"] = offer ? offer->notes : std::string();
    co_return info;
}

// The same check as update_check, then the install; no offer answers kAlreadyLatest.
Task<Result<Json>> update_install(std::shared_ptr<AppState> state) {
    auto job = [state] { return build_and_check(state->http); };
    auto checked = co_await run_blocking(std::move(job));
    if (!checked) co_return checked.failure();
    auto& [updater, offer] = *checked;
    if (!offer) co_return fail(kAlreadyLatest);
    auto failed = co_await download_and_install(state, std::move(updater), std::move(*offer));
    if (failed) co_return fail(std::move(*failed));
    co_return Json(nullptr);
}

Task<std::optional<std::string>> download_and_install(std::shared_ptr<AppState> state, Updater updater,
                                                      UpdateOffer offer) {
    // exchange returns the earlier value, so a second caller sees true and leaves at once; Release
    // clears the flag on every co_return after this line.
    if (g_installing.exchange(true)) co_return std::string(kInstallRunning);
    struct Release {
        ~Release() { g_installing = false; }
    } release;

    const std::string v = offer.version;
    // The file to replace, and room for the new build beside it, come first:
    // a copy that cannot be replaced says so before it announces anything.
    NewBuildFile file;
    // The lambdas here capture by reference; the locals they use live in the coroutine frame
    // across each co_await.
    auto prepare = [&]() -> Status {
        const auto target = update_target();
        if (!target) return target.failure();
        return file.open(*target);
    };
    if (const Status ready = co_await run_blocking(std::move(prepare)); !ready)
        co_return "No se pudo actualizar Nimbrel: " + ready.error();

    show_notification(*state, "Nimbrel", "Actualizando Nimbrel a la versión " + v + ". Se volverá a abrir solo.");
    const std::string downloading = "Descargando Nimbrel " + v + "…";
    emit_update_status(*state, v, "downloading", 0, downloading);

    // The progress report and the callbacks run on the downloading thread and refer to state, v
    // and downloading in this frame.
    DownloadProgress progress([&](std::uint64_t percent) {
        emit_update_status(*state, v, "downloading", percent, downloading);
    });
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) { progress.on_chunk(n, total); };
    callbacks.on_complete = [&] { emit_update_status(*state, v, "installing", std::nullopt, "Instalando Nimbrel " + v + "…"); };
    // The version is recorded only after the rename has succeeded.
    auto job = [&]() -> Status {
        if (auto downloaded = download_update(updater, offer, callbacks, file); !downloaded) return downloaded;
        if (auto placed = file.put_in_place(); !placed) return placed;
        remember_installed(state->store_path, v);
        return {};
    };
    const Status done = co_await run_blocking(std::move(job));
    // On failure the file's destructor removes the partial build, and the old build is left as it
    // was.
    if (!done) {
        std::string message = "No se pudo actualizar Nimbrel: " + done.error();
        emit_update_status(*state, v, "error", std::nullopt, message);
        co_return message;
    }
    // A save or merge in progress finishes first. The lock is kept: the desktop
    // replaces the process later, from its main thread, and no git work may
    // start in between.
    auto restart = [&] {
        if (!state->ui) return;
        // Taken on the blocking pool because it waits for git work already running.
        state->git_lock.lock();
        state->ui->restart();
    };
    co_await run_blocking(std::move(restart));
    co_return std::nullopt;
}

Task<void> auto_update(std::shared_ptr<AppState> state, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    // The blocking part returns nothing for a copy that does not update itself, so nothing is
    // printed; the recorded install is read only when an offer exists.
    auto job = [state] {
        std::optional<std::pair<decltype(build_and_check(state->http)), std::optional<std::string>>> found;
        // Not a copy that updates itself: nothing to do, nothing to say.
        if (!updates_itself()) return found;
        auto checked = build_and_check(state->http);
        std::optional<std::string> installed_before;
        if (checked && checked->second) installed_before = get_setting(state->store_path, kInstalledUpdateSetting);
        found.emplace(std::move(checked), std::move(installed_before));
        return found;
    };
    auto found = co_await run_blocking(std::move(job));
    if (!found) co_return;
    auto& [checked, installed_before] = *found;
    if (!checked) {
        report_auto_update(checked.error());
        co_return;
    }
    auto& [updater, offer] = *checked;
    if (!offer) co_return;
    // With "1.0.13" recorded, "1.0.13" offered and the program reporting "1.0.12", the offer is
    // reported on stderr and skipped rather than installed again.
    if (installed_before == offer->version) {
        report_auto_update("La versión " + offer->version + " ya se instaló, pero Nimbrel sigue siendo la " +
                           updater.current_version + "; no se vuelve a instalar.");
        co_return;
    }
    auto failed = co_await download_and_install(state, std::move(updater), std::move(*offer));
    // Failures, kInstallRunning included, are only printed to stderr.
    if (failed) report_auto_update(*failed);
}

}  // namespace nimbrel
