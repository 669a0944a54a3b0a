#pragma once
// The server's runs of a project's workflows: reading the latest and starting one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gitea/client.h"

namespace nimbrel {

struct WorkflowRun {
    std::int64_t id = 0;
    std::string title;
    std::string workflow;       // file name of the workflow
    std::string version;        // version or working version the run was started on
    std::string status;
    std::string conclusion;
    std::string url;
    // Times as the server wrote them; a time at or before the Unix epoch (a
    // run not started yet) is empty, and so is the creation time of servers
    // that do not send one.
    std::string started;        // started_at, else created_at
    std::string created;        // created_at
};

// Keys id, title, workflow, version, status, conclusion, url, started
// (`created` is not written).
Json workflow_run_to_json(const WorkflowRun& run);
WorkflowRun read_workflow_run(const Json& value);

// The latest runs (a request of 10), in the server's order.
Result<std::vector<WorkflowRun>> fetch_runs(const GiteaClient& client, const std::string& owner,
                                            const std::string& repo);

using InputFields = std::vector<std::pair<std::string, std::string>>;

// Starts `workflow_file` on the published version `version`: tried first as
// "refs/tags/{version}", then as the plain name; 401/403 end the attempts.
Status dispatch_workflow(const GiteaClient& client, const std::string& owner, const std::string& repo,
                         const std::string& workflow_file, const std::string& version,
                         const InputFields& inputs);

}  // namespace nimbrel
