#pragma once
// The remaining REST calls: access token and profile at sign-in, repository
// search, a pull request's diff, a run's jobs and a job's log.
#include <cstdint>
#include <string>
#include <vector>

#include "gitea/client.h"

namespace nimbrel {

// POST {base}/api/v1/users/{username}/tokens with basic authentication; the
// client's token is not used. Gives the new token (`sha1`, possibly empty).
// A 401 is worded as a wrong password or as two-step verification (a one-time
// code or a security key).
Result<std::string> create_access_token(const GiteaClient& client, const std::string& username,
                                        const std::string& password, const std::string& token_name);

struct UserProfile {
    std::string login;
    std::string full_name;
    std::string email;
};
// GET /user.
Result<UserProfile> get_profile(const GiteaClient& client);

struct RemoteRepo {
    std::string fullName;
    std::string name;
    std::string owner;
    std::string cloneUrl;
    std::string description;
};
// Keys fullName, name, owner, cloneUrl, description.
Json remote_repo_to_json(const RemoteRepo& repo);
RemoteRepo read_remote_repo(const Json& value);
// GET /repos/search for the trimmed query, first page of 50, by name.
Result<std::vector<RemoteRepo>> search_repos(const GiteaClient& client, const std::string& query);

// Times of jobs and steps read like those of runs: one at or before the Unix
// epoch (not started or not ended yet) is empty.
struct WorkflowStep {
    std::string name;
    std::string status;
    std::string conclusion;
    std::string started;
    std::string completed;
};

struct WorkflowJob {
    std::int64_t id = 0;
    std::string name;
    std::string status;
    std::string conclusion;
    std::string started;
    std::string completed;
    std::vector<WorkflowStep> steps;
};
// Keys id, name, status, conclusion, started, completed, steps (each step:
// name, status, conclusion, started, completed).
Json workflow_job_to_json(const WorkflowJob& job);
WorkflowJob read_workflow_job(const Json& value);
// GET /repos/{}/{}/actions/runs/{run}/jobs?limit=50.
Result<std::vector<WorkflowJob>> fetch_jobs(const GiteaClient& client, const std::string& owner,
                                            const std::string& repo, std::uint64_t run);

// GET /repos/{}/{}/actions/jobs/{job}/logs: the raw log text, decoded like the diff.
Result<std::string> fetch_job_log(const GiteaClient& client, const std::string& owner,
                                  const std::string& repo, std::uint64_t job);

}  // namespace nimbrel
