// The actions panel: launchable actions, the latest runs, a run's jobs, a
// job's log, and launching an action that a watcher then follows to its end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/bodies.h"
#include "commands/jobs.h"
#include "commands/opening.h"
#include "git/workflows.h"
#include "gitea/account.h"
#include "gitea/actions.h"
#include "lib/activity.h"
#include "lib/app_state.h"
#include "lib/gitea_session.h"
#include "lib/project_views.h"
#include "lib/run_predicates.h"
#include "lib/session.h"
#include "services/refresh.h"
#include "util/test_knobs.h"

namespace nimbrel::cmd {

namespace {

// Only the last 400 lines of a job log are answered; earlier lines are dropped and the answer is
// flagged as truncated.
constexpr std::size_t kLogLineLimit = 400;
// A watcher gives up silently after 360 polls, which at the ten-second default is one hour.
constexpr int kWatchPolls = 360;

// Read before every poll: the knob's value in milliseconds when it is set, else ten seconds.
std::chrono::milliseconds watch_interval() {
    // Test builds may shorten the wait so that a watch ends quickly.
    if (auto ms = test_knob_number("NIMBREL_WATCH_POLL_MS")) return std::chrono::milliseconds(*ms);
    return std::chrono::seconds(10);
}

// Runs already taken by a watcher of this process, so that two launches of one
// action follow (and announce) two runs, never the same one twice.
struct RunKey {
    std::string server;
    std::string owner;
    std::string repo;
    std::int64_t id;
    // The defaulted comparison orders keys field by field, as std::set needs; the server is part
    // of the key, so equal ids on two servers stay apart.
    auto operator<=>(const RunKey&) const = default;
};
// Guards claimed_runs; follow holds it while it both reads the set and inserts into it, so two
// watchers cannot take the same run.
std::mutex claimed_mutex;
// A function-local static created on first use; entries are only ever added, so a run once taken
// stays taken for the life of the process.
std::set<RunKey>& claimed_runs() {
    static std::set<RunKey> runs;
    return runs;
}

// Everything a watcher needs after run_action has returned: its own client copy, the names for the
// event and the notification, and the launch mark taken before dispatch.
struct Watch {
    GiteaClient client;
    std::string project_id;
    std::string project_name;
    std::string owner;
    std::string repo;
    std::string file;
    std::string name;
    std::string version;
    LaunchMark mark;
};

// Identifies a run by the server's base URL, owner, repo and run id.
RunKey key_of(const Watch& watch, std::int64_t id) { return {watch.client.base_url, watch.owner, watch.repo, id}; }

// The followed run in `runs`: the one this watcher took earlier, else the
// launch's run among those no other watcher has taken (it is then taken).
std::optional<WorkflowRun> follow(const Watch& watch, std::optional<std::int64_t>& taken,
                                  const std::vector<WorkflowRun>& runs) {
    // Once a run is taken, only that id is looked for; if it is missing from the fetched list,
    // this poll finds nothing and the next poll tries again.
    if (taken) {
        for (const auto& run : runs)
            if (run.id == *taken) return run;
        return std::nullopt;
    }
    std::lock_guard lock(claimed_mutex);
    std::vector<WorkflowRun> free;
    // Runs taken by any watcher, including this one, are left out before searching.
    for (const auto& run : runs)
        if (!claimed_runs().contains(key_of(watch, run.id))) free.push_back(run);
    // Of several free runs above the starting point the oldest is this
    // launch's: a newer one belongs to a later launch whose watcher cannot
    // take anything older than its own starting point.
    if (watch.mark.last_id) std::reverse(free.begin(), free.end());
    auto found = find_launched_run(free, watch.file, watch.mark);
    // A found run is claimed while the lock is still held, so the next watcher's search already
    // sees it as taken.
    if (found) {
        claimed_runs().insert(key_of(watch, found->id));
        taken = found->id;
    }
    return found;
}

void emit_runs_changed(AppState& state, const std::string& project_id) {
    // Nothing is sent when the state has no UI; otherwise the event is emitted on the UI's main
    // thread.
    if (!state.ui) return;
    AppState* s = &state;
    state.ui->run_on_main([s, project_id] { s->ui->emit("runs-changed", Json(project_id)); });
}

// Sleeps before each fetch. A failed fetch skips that poll without ending the watch, and every
// successful fetch tells the UI the project's runs changed, even before the run is found. When the
// followed run finishes, one event and one notification are sent and the coroutine ends. If the
// run is still unfinished after all polls, nothing is recorded.
Task<void> watch_run(std::shared_ptr<AppState> state, Watch watch) {
    std::optional<std::int64_t> taken;
    for (int polls = 0; polls < kWatchPolls; ++polls) {
        co_await sleep_for(watch_interval());
        auto runs = co_await run_blocking([&] { return fetch_runs(watch.client, watch.owner, watch.repo); });
        if (!runs) continue;
        emit_runs_changed(*state, watch.project_id);
        auto run = follow(watch, taken, *runs);
        if (!run || !run_finished(*run)) continue;

        // The run's outcome decides both whether the event carries an error and how the
        // notification is worded.
        const bool ok = run_succeeded(*run);
        ActivityEvent event = new_project_event(*state, "accion_terminada", watch.project_id);
        event = event_with_detail(std::move(event), Json{{"nombre", watch.name}, {"version", watch.version}});
        if (!ok) event = event_with_error(std::move(event), "La acción ha terminado con errores.");
        record_event(*state, std::move(event));
        show_notification(*state, watch.project_name,
                          "«" + watch.name + "» (" + watch.version + ") ha terminado " +
                              (ok ? "correctamente." : "con errores."));
        co_return;
    }
}

}  // namespace

// Strips a leading timestamp, carriage returns and ANSI escape sequences that start with ESC '['
// from one log line.
std::string clean_log_line(std::string_view line) {
    const std::size_t blank = line.find(' ');
    // A first word of at least 20 characters, ending in 'Z' and with '-' at index 4, is taken as a
    // YYYY-MM-DDThh:mm:ssZ-like timestamp and dropped with its space; blank >= 20 keeps line[4] in
    // range.
    if (blank != std::string_view::npos && blank >= 20 && line[blank - 1] == 'Z' && line[4] == '-')
        line.remove_prefix(blank + 1);
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r') continue;
        // ESC '[' starts a sequence that runs up to the first ASCII letter, and everything up to
        // and including that letter is skipped: "\x1b[31mred" gives "red". A sequence with no
        // letter swallows the rest of the line, while a lone ESC without '[' is kept.
        if (c == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z')))
                ++j;
            i = j;  // the letter, or the end of the line
            continue;
        }
        out += c;
    }
    return out;
}

Task<Answer> list_actions(std::shared_ptr<AppState> state, Args args) {
    auto opened = open_project_session(*state, args);
    if (!opened) co_return opened.failure();
    // Workflows come from files in the project's local folder, through list_workflow_files and
    // parse_workflow; the runs, jobs and logs below come from the server client instead.
    auto op = [](const GitIdentity& identity, const std::string& folder) {
        return parse_workflow(list_workflow_files(identity, folder));
    };
    auto workflows = co_await run_unlocked_job(std::move(opened->session), std::move(opened->project),
                                               "list_actions", std::move(op));
    if (!workflows) co_return workflows.failure();
    Json list = Json::array();
    for (const auto& workflow : *workflows) list.push_back(workflow_to_json(workflow));
    co_return answer_json(list);
}

Task<Answer> list_runs(std::shared_ptr<AppState> state, Args args) {
    auto opened = open_project_client(*state, args);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const GiteaClient& client = opened->client;
    // The lambda captures by reference; project and client live in the coroutine frame, which
    // stays suspended until run_blocking resumes it.
    auto runs = co_await run_blocking([&] { return fetch_runs(client, project.owner, project.repo); });
    if (!runs) co_return runs.failure();
    Json list = Json::array();
    for (const auto& run : *runs) list.push_back(workflow_run_to_json(run));
    co_return answer_json(list);
}

Task<Answer> run_jobs(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto run = args.u64("run");
    if (!run) co_return run.failure();
    // Unlike list_runs, this takes the project from the "id" text alone; the run number goes
    // straight to fetch_jobs.
    auto opened = open_project_client(*state, *id);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const GiteaClient& client = opened->client;
    auto jobs = co_await run_blocking([&] { return fetch_jobs(client, project.owner, project.repo, *run); });
    if (!jobs) co_return jobs.failure();
    Json list = Json::array();
    for (const auto& job : *jobs) list.push_back(workflow_job_to_json(job));
    co_return answer_json(list);
}

Task<Answer> job_log(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto job = args.u64("job");
    if (!job) co_return job.failure();
    auto opened = open_project_client(*state, *id);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const GiteaClient& client = opened->client;
    auto log = co_await run_blocking([&] { return fetch_job_log(client, project.owner, project.repo, *job); });
    if (!log) co_return log.failure();

    std::vector<std::string> lines;
    std::string_view rest = *log;
    // Splits on '\n' and drops one trailing '\r' per line; a final line feed leaves no empty last
    // line, while empty lines inside the log are kept.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(clean_log_line(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const bool truncated = lines.size() > kLogLineLimit;
    const std::size_t first = truncated ? lines.size() - kLogLineLimit : 0;
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) text += '\n';
        text += lines[i];
    }
    co_return answer_json(Json{{"text", text}, {"truncated", truncated}});
}

Task<Answer> run_action(std::shared_ptr<AppState> state, Args args) {
    // Every argument is checked before any network call. Then the runs are read to make the launch
    // mark, the workflow is dispatched, and the event is recorded either way. Following is handed
    // to a watcher, and the answer is null at once, before the run ends.
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto file = args.text("file");
    if (!file) co_return file.failure();
    auto name = args.text("name");
    if (!name) co_return name.failure();
    auto version = args.text("version");
    if (!version) co_return version.failure();
    auto inputs = args.text_object("inputs");
    if (!inputs) co_return inputs.failure();
    auto opened = open_project_client(*state, *id);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const GiteaClient& client = opened->client;

    // The result, failed or not, is passed whole to mark_launch, and the launch goes on either
    // way.
    auto before = co_await run_blocking([&] { return fetch_runs(client, project.owner, project.repo); });
    // Without the runs from before the launch, the time of the launch tells
    // the new run from older ones.
    const LaunchMark mark = mark_launch(before, static_cast<std::int64_t>(std::time(nullptr)));

    ActivityEvent event = new_project_event(*state, "accion_lanzada", *id);
    event = event_with_detail(std::move(event), Json{{"nombre", *name}, {"version", *version}});
    // The text object's entries are copied into the input fields sent with the dispatch.
    const InputFields fields(inputs->begin(), inputs->end());
    Status dispatched = co_await run_blocking(
        [&] { return dispatch_workflow(client, project.owner, project.repo, *file, *version, fields); });
    // A failed dispatch records the event with the dispatch error and starts no watcher.
    if (!dispatched) {
        record_event(*state, event_with_error(std::move(event), dispatched.failure().error));
        co_return dispatched.failure();
    }
    record_event(*state, std::move(event));
    Watch watch{client, project.id, project.name, project.owner, project.repo, *file, *name, *version, mark};
    // The watcher is spawned rather than awaited, and it holds its own state pointer and client
    // copy.
    Runtime::instance().spawn(watch_run(state, std::move(watch)));
    co_return answer_null();
}

}  // namespace nimbrel::cmd
