#!/usr/bin/env python3
"""A small Gitea look-alike for tests and for trying the programs by hand.

It answers the REST calls the programs make under /api/v1 with JSON shaped as
Gitea 1.25 writes it (GET /api/v1/version says so), serves the bare repositories below --root over git's
smart HTTP protocol through `git http-backend`, and offers a control plane
under /_test/ (JSON in and out, no authentication) with which a test adds
users and repositories, changes server data, scripts answers and reads the
log of the requests it received.

Standard library only. Listens on 127.0.0.1; prints "PORT <n>" once it
listens and nothing else on stdout. Exits when its stdin closes (unless
--ignore-stdin) and on SIGTERM.

Control actions (POST /_test/<action>, a JSON object in, JSON out; repository
actions take "owner" and "name"):
  add_user        login, password, full_name, email, is_admin, two_factor, webauthn -> user + "token"
  add_token       login, name?, scopes? -> {"token"}
  set_user        login + any of password, full_name, email, is_admin, two_factor, webauthn
                  (two_factor: a one-time code is required; webauthn: a security key is
                  enrolled; either way password sign-in over the API is refused with 401)
  create_repo     owner, name, initial_commit (true), default_branch ("main"), files {path: text},
                  description, private -> repository + "path" of the bare repository
  set_repo        repository members (allow_*, default_merge_style, default_branch, permissions
                  ({"push": false} refuses git pushes with 403; null = computed),
                  assignees [logins], run_plan, disabled_workflows [file names: dispatching them
                  is refused with 403], lenient_dispatch (dispatch even a workflow file that
                  does not exist)); unknown keys are added to the answer as given (null removes
                  them)
  commit          branch (default branch), from (start of a new branch), files {path: text or
                  null to delete}, message, author (login) -> {"sha"}
  set_branch      branch + protected, required_approvals, user_can_merge, user_can_push (false on a
                  protected branch: git pushes to it are refused by a hook),
                  block_on_rejected_reviews, or any member to show in the branch answer
  create_pull     author, head, base, title, body, reviewers [logins] -> pull request
  set_pull        number + mergeable (true/false/null = computed), title, body, state, merged,
                  updated_at, created_at, requested_reviewers [logins], or any member to show
  add_review      number, user, state, body, commit_id, stale (null = computed), dismissed,
                  submitted_at
  set_defaults    run_plan: the plan of runs started from now on
  add_run         workflow, ref, head_sha, actor, run_plan, title, event, + as set_run
  set_run         id + status, conclusion, run_plan, display_title, path, head_branch, head_sha,
                  created_at, started_at, event, jobs [{name, log, status, ...}], extra {...}
                  (created_at dates the run back; runs answer no created_at, as Gitea 1.25
                  does: extra {"created_at": ...} shows one as older servers did)
  advance_runs    moves every run of the repository one step along its plan
  runs            every run with its inputs and job ids
  set_job         id + name, status, conclusion, started_at, completed_at, log, steps
  script          method ("" = any), path (regex searched in the raw path with query), status
                  (0 = only delay), body (text or JSON), headers, delay_ms, times (<= 0: always),
                  drop (close the connection without answering), request_body (regex searched in
                  the request body, ungzipped), chunk + pause_ms (the answer's body goes out
                  `chunk` bytes at a time with a pause after each piece but the last: a slow
                  transfer, or with a long pause one that stalls after its first piece),
                  hold_ms + keepalive_ms (a git fetch answer holds for hold_ms where the server
                  prepares the pack, right after its "packfile" section line, sending git's
                  keepalive packet every keepalive_ms meanwhile, or nothing at all with 0; then
                  the pack follows), read_chunk + read_pause_ms (the request's body is read
                  `read_chunk` bytes at a time with a pause after each piece: a slow upload, or with
                  a long pause a server that stops taking it; matched on method and path alone)
  clear_scripts, requests (-> {"requests": [...]}), clear_requests, state, stop_listening

A run's plan is a list of states ("queued", "in_progress", "success", "failure",
"cancelled", "skipped", or {"status", "conclusion"} objects); the first is taken
when the run starts and each listing of the repository's runs moves every run
one step on, after answering. Ended states read as status "completed" with that
conclusion.

Shapes of Gitea 1.25 that clients must cope with: a run or job that has not
started (or ended) carries the time 1970-01-01T00:00:00Z, never an absent one;
runs carry no created_at; "conclusion" is omitted until a run, job or step has
ended, "head_branch" for a run on a tag. Merging a closed, unmerged pull request
answers 404, an already merged one 405 with an empty message, an unknown merge
style 422. Dispatching a disabled workflow answers 403; a workflow without a
manual trigger is dispatched all the same.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

GIT_ENV_FIXED = {
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_CONFIG_GLOBAL": os.devnull,
    "GIT_TERMINAL_PROMPT": "0",
    "LC_ALL": "C",
}

# NIMBREL_GITEA_TRACE=1 prints each request and its duration on stderr.
TRACE = bool(os.environ.get("NIMBREL_GITEA_TRACE"))
RUN_WAITING = ("queued", "waiting", "in_progress", "running", "blocked", "pending")
RUN_ENDED = ("success", "failure", "cancelled", "skipped")
GITEA_VERSION = "1.25.2"
# What Gitea writes for a moment that has not come yet (a run not started).
EPOCH = "1970-01-01T00:00:00Z"
MERGE_STYLES = {
    "merge": "allow_merge_commits",
    "rebase": "allow_rebase",
    "rebase-merge": "allow_rebase_explicit",
    "squash": "allow_squash_merge",
    "fast-forward-only": "allow_fast_forward_only_merge",
}


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def to_utc_iso(text):
    """git's strict ISO time (with an offset) as Gitea writes it: UTC, 'Z'."""
    if not text:
        return ""
    try:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        return text


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class GitFailed(Exception):
    def __init__(self, args, proc):
        super().__init__("git %s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                      proc.stderr.decode("utf-8", "replace")))
        self.proc = proc


def git(repo_dir, args, input_bytes=None, env=None, check=True):
    full_env = dict(os.environ)
    full_env.update(GIT_ENV_FIXED)
    if env:
        full_env.update(env)
    cmd = ["git"]
    if repo_dir is not None:
        cmd += ["-C", str(repo_dir)]
    proc = subprocess.run(cmd + args, input=input_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=full_env)
    if check and proc.returncode != 0:
        raise GitFailed(args, proc)
    return proc


def git_out(repo_dir, args, **kw):
    return git(repo_dir, args, **kw).stdout.decode("utf-8", "replace")


def signature_env(name, email):
    return {
        "GIT_AUTHOR_NAME": name, "GIT_AUTHOR_EMAIL": email,
        "GIT_COMMITTER_NAME": name, "GIT_COMMITTER_EMAIL": email,
    }


class State:
    """Everything the server knows besides the bare repositories on disk."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.lock = threading.RLock()
        self.base_url = ""
        self.next_id = {"user": 1, "repo": 1, "token": 1, "pull": 1, "review": 1, "run": 1, "job": 1}
        self.users = {}          # lower login -> user record
        self.tokens = {}         # token -> lower login
        self.repos = {}          # (lower owner, lower name) -> repo record
        self.scripts = []
        self.requests = []
        self.default_run_plan = ["queued", "in_progress", "success"]

    def new_id(self, kind):
        with self.lock:
            n = self.next_id[kind]
            self.next_id[kind] = n + 1
            return n

    # ----- users -----------------------------------------------------------------

    def user(self, login):
        return self.users.get((login or "").lower())

    def user_json(self, u):
        if u is None:
            return None
        return {
            "id": u["id"], "login": u["login"], "login_name": "", "source_id": 0,
            "full_name": u["full_name"], "email": u["email"],
            "avatar_url": "%s/avatars/%s" % (self.base_url, hashlib.md5(u["login"].encode()).hexdigest()),
            "html_url": "%s/%s" % (self.base_url, u["login"]),
            "language": "es-ES", "is_admin": u["is_admin"], "last_login": u["created"],
            "created": u["created"], "restricted": False, "active": True, "prohibit_login": False,
            "location": "", "website": "", "description": "", "visibility": "public",
            "followers_count": 0, "following_count": 0, "starred_repos_count": 0,
            "username": u["login"],
        }

    def owner_json(self, login):
        u = self.user(login)
        if u is not None:
            return self.user_json(u)
        # An owner nobody signs in as (an organisation).
        return {"id": 0, "login": login, "login_name": "", "full_name": "", "email": "",
                "avatar_url": "", "html_url": "%s/%s" % (self.base_url, login), "language": "",
                "is_admin": False, "created": now_iso(), "restricted": False, "active": False,
                "prohibit_login": False, "location": "", "website": "", "description": "",
                "visibility": "public", "followers_count": 0, "following_count": 0,
                "starred_repos_count": 0, "username": login}

    def add_user(self, login, password, full_name="", email="", is_admin=False, two_factor=False,
                 webauthn=False):
        with self.lock:
            if not login or "/" in login or login.startswith("."):
                raise ApiError(422, "invalid user name [name: %s]" % login)
            if self.user(login) is not None:
                raise ApiError(422, "user already exists [name: %s]" % login)
            u = {"id": self.new_id("user"), "login": login, "password": password,
                 "full_name": full_name, "email": email or "%s@example.com" % login.lower(),
                 "is_admin": bool(is_admin), "two_factor": bool(two_factor), "webauthn": bool(webauthn),
                 "created": now_iso(), "tokens": []}
            self.users[login.lower()] = u
            token = self.create_token(u, "pruebas", ["all"])
            return u, token

    def create_token(self, u, name, scopes):
        with self.lock:
            if any(t["name"] == name for t in u["tokens"]):
                raise ApiError(400, "access token name has been used already")
            sha1 = secrets.token_hex(20)
            t = {"id": self.new_id("token"), "name": name, "sha1": sha1,
                 "token_last_eight": sha1[-8:], "scopes": scopes}
            u["tokens"].append(t)
            self.tokens[sha1] = u["login"].lower()
            return t

    def user_for_token(self, token):
        login = self.tokens.get(token)
        return self.users.get(login) if login else None

    # ----- repositories ------------------------------------------------------------

    def repo(self, owner, name):
        r = self.repos.get(((owner or "").lower(), (name or "").lower()))
        if r is None:
            raise ApiError(404, "The target couldn't be found.")
        return r

    def repo_dir(self, r):
        return os.path.join(self.root, r["owner"], r["name"] + ".git")

    def create_repo(self, owner, name, initial_commit=True, default_branch="main", files=None,
                    description="", private=False):
        with self.lock:
            if not re.fullmatch(r"[A-Za-z0-9_.-]+", owner or "") or not re.fullmatch(r"[A-Za-z0-9_.-]+", name or "") \
                    or name.endswith(".git") or owner.startswith(".") or name.startswith("."):
                raise ApiError(422, "invalid repository name [owner: %s, name: %s]" % (owner, name))
            key = (owner.lower(), name.lower())
            if key in self.repos:
                raise ApiError(409, "The repository with the same name already exists.")
            if not default_branch or default_branch.startswith("-"):
                raise ApiError(422, "invalid default branch")
            r = {"id": self.new_id("repo"), "owner": owner, "name": name,
                 "description": description, "private": bool(private),
                 "default_branch": default_branch, "created_at": now_iso(),
                 "allow_merge_commits": True, "allow_rebase": True, "allow_rebase_explicit": True,
                 "allow_squash_merge": True, "allow_fast_forward_only_merge": True,
                 "allow_rebase_update": True, "default_delete_branch_after_merge": False,
                 "default_merge_style": "merge", "permissions": None, "assignees": None,
                 "extra": {}, "branches": {}, "pulls": [], "next_index": 1, "runs": [],
                 "next_run_number": 1, "run_plan": None, "lenient_dispatch": False,
                 "disabled_workflows": []}
            path = self.repo_dir(r)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            git(None, ["init", "--quiet", "--bare", "--initial-branch=" + default_branch, "--", path])
            if initial_commit:
                content = files if files else {"README.md": "# %s\n\n%s\n" % (name, description)}
                self.commit_files(r, default_branch, content, "Initial commit", None)
            self.repos[key] = r
            return r

    def commit_files(self, r, branch, files, message, author, start=None):
        """Makes a commit on `branch` in the bare repository that writes the given
        files (a value of None deletes the path). A branch that does not exist
        yet starts at `start` (a revision; the default branch when omitted, no
        parent in an empty repository). Returns the new commit id. One
        fast-import process does it all."""
        path = self.repo_dir(r)
        name, email = ("Gitea", "gitea@noreply.localhost")
        if author is not None:
            name, email = author["full_name"] or author["login"], author["email"]
        if not re.fullmatch(r"[^\s~^:?*\[\\]+", branch or "") or branch.startswith("-"):
            raise ApiError(422, "invalid branch name: %r" % branch)
        parent = self.branch_sha(r, branch)
        if not parent:
            if start:
                p = git(path, ["rev-parse", "--verify", "--quiet", start + "^{commit}"], check=False)
                parent = p.stdout.decode().strip() if p.returncode == 0 else ""
                if not parent:
                    raise ApiError(404, "no such revision: %s" % start)
            else:
                parent = self.branch_sha(r, r["default_branch"])

        def data(raw):
            return b"data %d\n" % len(raw) + raw + b"\n"

        def quoted(p):
            if any(c in p for c in "\n\"\\") or p.startswith(" "):
                raise ApiError(422, "unsupported path: %r" % p)
            return p.encode("utf-8")

        stream = b"commit refs/heads/" + branch.encode("utf-8") + b"\nmark :1\n"
        stream += b"committer %s <%s> %d +0000\n" % (name.encode("utf-8"), email.encode("utf-8"), int(time.time()))
        stream += data(message.encode("utf-8"))
        if parent:
            stream += b"from " + parent.encode() + b"\n"
        for fpath, content in files.items():
            if content is None:
                stream += b"D " + quoted(fpath) + b"\n"
            else:
                raw = content.encode("utf-8") if isinstance(content, str) else bytes(content)
                stream += b"M 100644 inline " + quoted(fpath) + b"\n" + data(raw)
        stream += b"get-mark :1\n"
        out = git(path, ["fast-import", "--quiet", "--date-format=raw"], input_bytes=stream).stdout
        return out.decode().strip().splitlines()[-1]

    def branch_refs(self, r):
        """The branches of the bare repository and their commits, read from the
        ref files themselves: every answer needs them, and a git process per
        look-up makes a busy test machine crawl."""
        path = self.repo_dir(r)
        refs = {}
        try:
            with open(os.path.join(path, "packed-refs"), encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and parts[1].startswith("refs/heads/"):
                        refs[parts[1][len("refs/heads/"):]] = parts[0]
        except FileNotFoundError:
            pass
        heads = os.path.join(path, "refs", "heads")
        for folder, _, names in os.walk(heads):
            for name in names:
                full = os.path.join(folder, name)
                try:
                    with open(full, encoding="utf-8") as f:
                        sha = f.read().strip()
                except OSError:
                    continue
                if re.fullmatch(r"[0-9a-f]{40}", sha):
                    refs[os.path.relpath(full, heads).replace(os.sep, "/")] = sha
        return refs

    def branch_sha(self, r, branch):
        if not branch:
            return ""
        return self.branch_refs(r).get(branch, "")

    def cached_git(self, r, key, args):
        """Answers of git that depend only on their commit ids, remembered."""
        cache = r.setdefault("git_cache", {})
        if key not in cache:
            proc = git(self.repo_dir(r), args, check=False)
            cache[key] = (proc.returncode, proc.stdout.decode("utf-8", "replace").strip())
        return cache[key]

    def repo_json(self, r, viewer=None):
        full = "%s/%s" % (r["owner"], r["name"])
        empty = not self.branch_refs(r)
        perms = r["permissions"]
        if perms is None:
            is_owner = viewer is not None and viewer["login"].lower() == r["owner"].lower()
            perms = {"admin": is_owner, "push": True, "pull": True}
        open_pulls = sum(1 for p in r["pulls"] if p["state"] == "open")
        data = {
            "id": r["id"], "owner": self.owner_json(r["owner"]), "name": r["name"], "full_name": full,
            "description": r["description"], "empty": empty, "private": r["private"], "fork": False,
            "template": False, "parent": None, "mirror": False, "size": 24, "language": "",
            "languages_url": "%s/api/v1/repos/%s/languages" % (self.base_url, full),
            "html_url": "%s/%s" % (self.base_url, full), "url": "%s/api/v1/repos/%s" % (self.base_url, full),
            "link": "", "ssh_url": "git@127.0.0.1:%s.git" % full,
            "clone_url": "%s/%s.git" % (self.base_url, full), "original_url": "", "website": "",
            "stars_count": 0, "forks_count": 0, "watchers_count": 1, "open_issues_count": 0,
            "open_pr_counter": open_pulls, "release_counter": 0, "default_branch": r["default_branch"],
            "archived": False, "created_at": r["created_at"], "updated_at": r["created_at"],
            "archived_at": "1970-01-01T00:00:00Z", "permissions": perms, "has_issues": True,
            "internal_tracker": {"enable_time_tracker": True, "allow_only_contributors_to_track_time": True,
                                 "enable_issue_dependencies": True},
            "has_wiki": True, "has_pull_requests": True, "has_projects": True, "has_releases": True,
            "has_packages": True, "has_actions": True, "ignore_whitespace_conflicts": False,
            "allow_merge_commits": r["allow_merge_commits"], "allow_rebase": r["allow_rebase"],
            "allow_rebase_explicit": r["allow_rebase_explicit"], "allow_squash_merge": r["allow_squash_merge"],
            "allow_fast_forward_only_merge": r["allow_fast_forward_only_merge"],
            "allow_rebase_update": r["allow_rebase_update"],
            "default_delete_branch_after_merge": r["default_delete_branch_after_merge"],
            "default_merge_style": r["default_merge_style"], "default_allow_maintainer_edit": False,
            "avatar_url": "", "internal": False, "mirror_interval": "", "object_format_name": "sha1",
            "mirror_updated": "0001-01-01T00:00:00Z", "repo_transfer": None,
        }
        data.update(r["extra"])
        return data

    def set_repo(self, r, fields):
        with self.lock:
            for k, v in fields.items():
                if k in ("owner", "name", "repo", "id"):
                    continue
                if k in r and k not in ("branches", "pulls", "runs", "extra", "next_index", "next_run_number"):
                    r[k] = v
                else:
                    # Members a test wants in the answer as they are (a missing
                    # member is written as null and then dropped).
                    if v is None:
                        r["extra"].pop(k, None)
                    else:
                        r["extra"][k] = v
            if "default_branch" in fields:
                branch = fields["default_branch"]
                if not isinstance(branch, str) or not branch or branch.startswith("-"):
                    raise ApiError(422, "invalid default branch")
                git(self.repo_dir(r), ["symbolic-ref", "HEAD", "refs/heads/" + branch])

    # ----- branches -------------------------------------------------------------------

    def branch_settings(self, r, branch):
        return r["branches"].setdefault(branch, {})

    def branch_json(self, r, branch, viewer):
        sha = self.branch_sha(r, branch)
        if not sha:
            raise ApiError(404, "branch does not exist [name: %s]" % branch)
        path = self.repo_dir(r)
        fields = git_out(path, ["show", "-s", "--format=%an%x00%ae%x00%cn%x00%ce%x00%cI%x00%B", sha]).split("\x00", 5)
        settings = dict(r["branches"].get(branch, {}))
        protected = bool(settings.get("protected", False))
        required = settings.get("required_approvals", 0)
        data = {
            "name": branch,
            "commit": {
                "id": sha, "message": fields[5] if len(fields) > 5 else "",
                "url": "%s/%s/%s/commit/%s" % (self.base_url, r["owner"], r["name"], sha),
                "author": {"name": fields[0], "email": fields[1], "username": ""},
                "committer": {"name": fields[2], "email": fields[3], "username": ""},
                "verification": {"verified": False, "reason": "gpg.error.not_signed_commit",
                                 "signature": "", "signer": None, "payload": ""},
                "timestamp": to_utc_iso(fields[4]) if len(fields) > 4 else "",
                "added": None, "removed": None, "modified": None,
            },
            "protected": protected, "required_approvals": required if protected else 0,
            "enable_status_check": False, "status_check_contexts": [],
            "user_can_push": settings.get("user_can_push", True),
            "user_can_merge": settings.get("user_can_merge", True),
            "effective_branch_protection_name": branch if protected else "",
        }
        for k, v in settings.items():
            if k not in ("protected", "block_on_rejected_reviews", "dismiss_stale_approvals"):
                data[k] = v
        return data

    def write_push_hook(self, r):
        """Pushes to a protected branch the user may not push to are refused the
        way the server's own hook refuses them."""
        blocked = sorted(b for b, st in r["branches"].items()
                         if st.get("protected") and st.get("user_can_push", True) is False)
        hook = os.path.join(self.repo_dir(r), "hooks", "pre-receive")
        if not blocked:
            if os.path.exists(hook):
                os.remove(hook)
            return
        for b in blocked:
            if not re.fullmatch(r"[A-Za-z0-9._/-]+", b):
                raise ApiError(422, "unsupported protected branch name: %r" % b)
        cases = "".join('    refs/heads/%s) printf \'error:\\nerror: Not allowed to push to protected branch %s\\n'
                        'error:\\n\' >&2; status=1 ;;\n' % (b, b) for b in blocked)
        os.makedirs(os.path.dirname(hook), exist_ok=True)
        with open(hook, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nstatus=0\nwhile read -r old new ref; do\n  case \"$ref\" in\n%s  esac\ndone\n"
                    "exit $status\n" % cases)
        os.chmod(hook, 0o755)

    # ----- pulls -------------------------------------------------------------------------

    def pull(self, r, number):
        for p in r["pulls"]:
            if p["number"] == number:
                return p
        raise ApiError(404, "pull request does not exist [id: 0, issue_id: 0, head_repo_id: 0, "
                            "base_repo_id: %d, head_branch: , base_branch: ]" % r["id"])

    def sync_pull(self, r, p):
        """Follows pushes to the head branch of an open pull request, as the
        server does when a branch is pushed."""
        if p["state"] != "open":
            return
        sha = self.branch_sha(r, p["head"])
        if sha and sha != p["head_sha"]:
            p["head_sha"] = sha
            p["updated_at"] = now_iso()
            p["seq"] = self.new_id("pull")
            git(self.repo_dir(r), ["update-ref", "refs/pull/%d/head" % p["number"], sha])

    def computed_mergeable(self, r, p):
        if p.get("mergeable_override") is not None:
            return bool(p["mergeable_override"])
        if p["state"] != "open":
            return False
        base = self.branch_sha(r, p["base"])
        head = self.branch_sha(r, p["head"])
        if not base or not head:
            return False
        code, _ = self.cached_git(r, ("merge-tree", base, head),
                                  ["merge-tree", "--write-tree", "--no-messages", base, head])
        return code == 0

    def pull_bases(self, r, p):
        """The base commit and the merge base of a pull request: the live base
        branch until it is merged, then what they were at the merge."""
        if p["merged"] and p.get("base_sha"):
            return p["base_sha"], p.get("merge_base", "")
        base_sha = self.branch_sha(r, p["base"])
        if not p["head_sha"] or not base_sha:
            return base_sha, ""
        return base_sha, self.cached_git(r, ("merge-base", base_sha, p["head_sha"]),
                                         ["merge-base", base_sha, p["head_sha"]])[1]

    def pull_json(self, r, p):
        self.sync_pull(r, p)
        full = "%s/%s" % (r["owner"], r["name"])
        html = "%s/%s/pulls/%d" % (self.base_url, full, p["number"])
        base_sha, merge_base = self.pull_bases(r, p)
        repo_data = self.repo_json(r)
        requested = [self.user_json(self.user(login)) for login in p["requested"] if self.user(login)]
        data = {
            "id": p["id"], "url": html, "number": p["number"], "user": self.user_json(self.user(p["author"])),
            "title": p["title"], "body": p["body"], "labels": [], "milestone": None, "assignee": None,
            "assignees": None, "requested_reviewers": requested, "requested_reviewers_teams": [],
            "state": p["state"], "draft": False, "is_locked": False, "comments": 0, "review_comments": 0,
            "additions": 0, "deletions": 0, "changed_files": 0, "html_url": html,
            "diff_url": html + ".diff", "patch_url": html + ".patch",
            "mergeable": self.computed_mergeable(r, p), "merged": p["merged"],
            "merged_at": p.get("merged_at"), "merge_commit_sha": p.get("merge_commit_sha"),
            "merged_by": self.user_json(self.user(p["merged_by"])) if p.get("merged_by") else None,
            "allow_maintainer_edit": False,
            "base": {"label": p["base"], "ref": p["base"], "sha": base_sha, "repo_id": r["id"], "repo": repo_data},
            "head": {"label": p["head"], "ref": p["head"], "sha": p["head_sha"], "repo_id": r["id"],
                     "repo": repo_data},
            "merge_base": merge_base, "due_date": None, "created_at": p["created_at"],
            "updated_at": p["updated_at"], "closed_at": p.get("closed_at"), "pin_order": 0,
        }
        data.update(p["extra"])
        return data

    def create_pull(self, r, author, head, base, title, body):
        with self.lock:
            if not title:
                raise ApiError(422, "[Title]: Required")
            head_sha = self.branch_sha(r, head)
            if not head_sha or not self.branch_sha(r, base):
                raise ApiError(404, "The target couldn't be found.")
            if head == base:
                raise ApiError(422, "Invalid PullRequestAction: head and base are the same")
            for p in r["pulls"]:
                if p["state"] == "open" and p["head"] == head and p["base"] == base:
                    raise ApiError(409, "pull request already exists for these targets [id: %d, issue_id: %d, "
                                        "head_repo_id: %d, base_repo_id: %d, head_branch: %s, base_branch: %s]"
                                   % (p["id"], p["id"], r["id"], r["id"], head, base))
            number = r["next_index"]
            r["next_index"] += 1
            created = now_iso()
            p = {"id": self.new_id("pull"), "number": number, "title": title, "body": body or "",
                 "author": author["login"], "head": head, "base": base, "head_sha": head_sha,
                 "state": "open", "merged": False, "requested": [], "reviews": [],
                 "created_at": created, "updated_at": created, "seq": self.new_id("pull"),
                 "mergeable_override": None, "extra": {}}
            git(self.repo_dir(r), ["update-ref", "refs/pull/%d/head" % number, head_sha])
            r["pulls"].append(p)
            return p

    def touch_pull(self, p):
        p["updated_at"] = now_iso()
        p["seq"] = self.new_id("pull")

    def review_json(self, r, p, rv):
        html = "%s/%s/%s/pulls/%d" % (self.base_url, r["owner"], r["name"], p["number"])
        stale = rv["stale"] if rv.get("stale") is not None else (
            rv["state"] in ("APPROVED", "REQUEST_CHANGES") and rv["commit_id"] != p["head_sha"])
        return {
            "id": rv["id"], "user": self.user_json(self.user(rv["user"])) or self.owner_json(rv["user"]),
            "team": None, "state": rv["state"], "body": rv["body"], "commit_id": rv["commit_id"],
            "stale": bool(stale), "official": rv["state"] in ("APPROVED", "REQUEST_CHANGES"),
            "dismissed": bool(rv.get("dismissed", False)), "comments_count": 0,
            "submitted_at": rv["submitted_at"], "updated_at": rv["submitted_at"],
            "html_url": "%s#issuecomment-%d" % (html, rv["id"]), "pull_request_url": html,
        }

    def add_review(self, r, p, login, state, body, commit_id=None, stale=None, dismissed=False,
                   submitted_at=None):
        rv = {"id": self.new_id("review"), "user": login, "state": state, "body": body or "",
              "commit_id": commit_id if commit_id is not None else p["head_sha"], "stale": stale,
              "dismissed": bool(dismissed), "submitted_at": submitted_at or now_iso()}
        p["reviews"].append(rv)
        return rv

    def approvals(self, p):
        latest = {}
        for rv in p["reviews"]:
            if rv["user"].lower() == p["author"].lower() or rv.get("dismissed"):
                continue
            if rv["state"] in ("APPROVED", "REQUEST_CHANGES"):
                latest[rv["user"].lower()] = rv
        approved = sum(1 for rv in latest.values() if rv["state"] == "APPROVED"
                       and not (rv["stale"] if rv.get("stale") is not None else rv["commit_id"] != p["head_sha"]))
        rejected = any(rv["state"] == "REQUEST_CHANGES" for rv in latest.values())
        return approved, rejected

    def merge_pull(self, r, p, user, form):
        """Merges for real in the bare repository, as the server would."""
        with self.lock:
            self.sync_pull(r, p)
            style = form.get("Do") or ""
            if style not in MERGE_STYLES and style != "manually-merged":
                raise ApiError(422, "[Do]: In")
            if p["merged"]:
                raise ApiError(405, "")
            if p["state"] != "open":
                raise ApiError(404, "The target couldn't be found.")
            settings = r["branches"].get(p["base"], {})
            if settings.get("user_can_merge", True) is False:
                raise ApiError(405, "User not allowed to merge PR")
            if style != "manually-merged" and r.get(MERGE_STYLES[style]) is False:
                raise ApiError(405, "%s is not allowed an allowed merge style for this repository" % style)
            if settings.get("protected"):
                approved, rejected = self.approvals(p)
                if approved < int(settings.get("required_approvals", 0) or 0):
                    raise ApiError(405, "Does not have enough approvals")
                if rejected and settings.get("block_on_rejected_reviews"):
                    raise ApiError(405, "There are requested changes")
            if not self.computed_mergeable(r, p):
                raise ApiError(405, "Please try again later")
            head_commit = form.get("head_commit_id") or ""
            if head_commit and head_commit != p["head_sha"]:
                raise ApiError(409, "head out of date")
            merge_base = self.pull_bases(r, p)[1]
            if style == "manually-merged":
                merged_sha = p["head_sha"]
            else:
                merged_sha = (self.merge_in_clone(r, p, user, style, form) if style.startswith("rebase")
                              else self.merge_in_place(r, p, user, style, form))
            p["merge_base"] = merge_base
            p["base_sha"] = self.branch_sha(r, p["base"])
            p["merged"] = True
            p["state"] = "closed"
            p["merged_at"] = now_iso()
            p["closed_at"] = p["merged_at"]
            p["merged_by"] = user["login"]
            p["merge_commit_sha"] = merged_sha
            self.touch_pull(p)
            if form.get("delete_branch_after_merge") and p["head"] != r["default_branch"]:
                others = [o for o in r["pulls"] if o is not p and o["state"] == "open"
                          and (o["base"] == p["head"] or o["head"] == p["head"])]
                if not others:
                    git(self.repo_dir(r), ["update-ref", "-d", "refs/heads/" + p["head"]], check=False)

    def merge_in_place(self, r, p, user, style, form):
        """The styles that need no working tree, done in the bare repository."""
        bare = self.repo_dir(r)
        env = signature_env(user["full_name"] or user["login"], user["email"])
        base = self.branch_sha(r, p["base"])
        head = p["head_sha"]
        title = form.get("MergeTitleField") or ""
        message = form.get("MergeMessageField") or ""
        if style == "fast-forward-only":
            if git(bare, ["merge-base", "--is-ancestor", base, head], check=False).returncode != 0:
                raise ApiError(405, "Fast-forward merge is not possible")
            new = head
        else:
            proc = git(bare, ["merge-tree", "--write-tree", "--no-messages", base, head], check=False)
            if proc.returncode != 0:
                raise ApiError(409, "Merge Conflict")
            tree = proc.stdout.decode().split("\n", 1)[0].strip()
            if style == "merge":
                msg = title or "Merge pull request '%s' (#%d) from %s into %s" % (
                    p["title"], p["number"], p["head"], p["base"])
                parents = ["-p", base, "-p", head]
            else:
                msg = title or "%s (#%d)" % (p["title"], p["number"])
                parents = ["-p", base]
            if message:
                msg += "\n\n" + message
            new = git(bare, ["commit-tree", tree] + parents + ["-m", msg], env=env).stdout.decode().strip()
        # The old value makes the update fail when the base moved meanwhile.
        if git(bare, ["update-ref", "refs/heads/" + p["base"], new, base], check=False).returncode != 0:
            raise ApiError(409, "merge push out of date")
        return new

    def merge_in_clone(self, r, p, user, style, form):
        """The rebasing styles, which replay commits in a throw-away clone."""
        bare = self.repo_dir(r)
        env = signature_env(user["full_name"] or user["login"], user["email"])
        title = form.get("MergeTitleField") or ""
        with tempfile.TemporaryDirectory() as tmp:
            work = os.path.join(tmp, "w")
            git(None, ["clone", "--quiet", "--no-tags", "--branch", p["base"], "--", bare, work], env=env)

            def run(args):
                proc = git(work, args, env=env, check=False)
                if proc.returncode != 0:
                    git(work, ["rebase", "--abort"], env=env, check=False)
                    raise ApiError(409, "Merge Conflict")
                return proc

            run(["checkout", "--quiet", "-b", "pr-head", p["head_sha"]])
            run(["rebase", "--quiet", p["base"]])
            run(["checkout", "--quiet", p["base"]])
            if style == "rebase":
                run(["merge", "--ff-only", "pr-head"])
            else:
                msg = title or "Merge pull request '%s' (#%d) from %s into %s" % (
                    p["title"], p["number"], p["head"], p["base"])
                run(["merge", "--no-ff", "--no-edit", "-m", msg, "pr-head"])
            push = git(work, ["push", "--quiet", "origin", "HEAD:refs/heads/" + p["base"]], env=env, check=False)
            if push.returncode != 0:
                raise ApiError(409, "merge push out of date")
            return git_out(work, ["rev-parse", "HEAD"]).strip()

    def issue_json(self, r, p):
        html = "%s/%s/%s/pulls/%d" % (self.base_url, r["owner"], r["name"], p["number"])
        return {
            "id": p["id"], "url": "%s/api/v1/repos/%s/%s/issues/%d" % (self.base_url, r["owner"], r["name"],
                                                                       p["number"]),
            "html_url": html, "number": p["number"], "user": self.user_json(self.user(p["author"])),
            "original_author": "", "original_author_id": 0, "title": p["title"], "body": p["body"],
            "ref": "", "assets": [], "labels": [], "milestone": None, "assignee": None, "assignees": None,
            "state": p["state"], "is_locked": False, "comments": 0, "created_at": p["created_at"],
            "updated_at": p["updated_at"], "closed_at": p.get("closed_at"), "due_date": None,
            "pull_request": {"merged": p["merged"], "merged_at": p.get("merged_at"), "draft": False,
                             "html_url": html},
            "repository": {"id": r["id"], "name": r["name"], "owner": r["owner"],
                           "full_name": "%s/%s" % (r["owner"], r["name"])},
            "pin_order": 0,
        }

    # ----- actions ------------------------------------------------------------------------

    @staticmethod
    def plan_fields(entry):
        if isinstance(entry, dict):
            return {"status": entry.get("status", ""), "conclusion": entry.get("conclusion", "")}
        entry = str(entry)
        if entry in RUN_ENDED:
            return {"status": "completed", "conclusion": entry}
        return {"status": entry, "conclusion": ""}

    def apply_run_state(self, run, fields):
        run["status"] = fields["status"]
        run["conclusion"] = fields["conclusion"]
        if run["status"] not in ("queued", "waiting", "blocked", "pending") and not run.get("started_at"):
            run["started_at"] = now_iso()
        ended = run["conclusion"] or run["status"] in RUN_ENDED or run["status"] == "completed"
        if ended and not run.get("completed_at"):
            run["completed_at"] = now_iso()
        for job in run["jobs"]:
            job["status"], job["conclusion"] = run["status"], run["conclusion"]
            job["started_at"] = job.get("started_at") or run.get("started_at")
            job["completed_at"] = job.get("completed_at") or run.get("completed_at")
            for step in job["steps"]:
                step["status"], step["conclusion"] = run["status"], run["conclusion"]
                step["started_at"] = step.get("started_at") or run.get("started_at")
                step["completed_at"] = step.get("completed_at") or run.get("completed_at")

    def advance_runs(self, r):
        for run in r["runs"]:
            if run["plan"]:
                self.apply_run_state(run, self.plan_fields(run["plan"].pop(0)))

    def new_job(self, run, name, log=None):
        started = run.get("started_at")
        job = {"id": self.new_id("job"), "name": name, "status": run["status"],
               "conclusion": run["conclusion"], "started_at": started,
               "completed_at": run.get("completed_at"), "log": log,
               "steps": [{"name": s, "number": i + 1, "status": run["status"], "conclusion": run["conclusion"],
                          "started_at": started, "completed_at": run.get("completed_at")}
                         for i, s in enumerate(["Set up job", "Run " + run["workflow"], "Complete job"])]}
        return job

    def add_run(self, r, workflow, ref, head_sha, actor, plan=None, title=None, event="workflow_dispatch",
                inputs=None):
        with self.lock:
            plan = list(plan if plan is not None else (r["run_plan"] if r["run_plan"] is not None
                                                       else self.default_run_plan))
            number = r["next_run_number"]
            r["next_run_number"] += 1
            # Only a run on a branch has one; one on a tag or a commit has none.
            branch = ref[len("refs/heads/"):] if ref.startswith("refs/heads/") else ""
            run = {"id": self.new_id("run"), "run_number": number, "workflow": workflow, "ref": ref,
                   "path": "%s@%s" % (workflow, ref), "head_branch": branch, "head_sha": head_sha,
                   "display_title": title if title is not None else workflow, "event": event,
                   "actor": actor, "created_at": now_iso(), "started_at": None, "completed_at": None,
                   "status": "queued", "conclusion": "", "plan": [], "jobs": [], "inputs": inputs or {},
                   "extra": {}}
            run["jobs"].append(self.new_job(run, "build"))
            first = plan.pop(0) if plan else "queued"
            self.apply_run_state(run, self.plan_fields(first))
            run["plan"] = plan
            r["runs"].append(run)
            return run

    def find_run(self, r, run_id):
        for run in r["runs"]:
            if run["id"] == run_id:
                return run
        raise ApiError(404, "run with id %d: resource does not exist" % run_id)

    def find_job(self, r, job_id):
        for run in r["runs"]:
            for job in run["jobs"]:
                if job["id"] == job_id:
                    return run, job
        raise ApiError(404, "job with id %d: resource does not exist" % job_id)

    def run_json(self, r, run):
        full = "%s/%s" % (r["owner"], r["name"])
        actor = self.user_json(self.user(run["actor"])) if run["actor"] else None
        data = {
            "id": run["id"], "url": "%s/api/v1/repos/%s/actions/runs/%d" % (self.base_url, full, run["id"]),
            "html_url": "%s/%s/actions/runs/%d" % (self.base_url, full, run["run_number"]),
            "display_title": run["display_title"], "path": run["path"], "event": run["event"],
            "run_attempt": 1, "run_number": run["run_number"], "repository_id": r["id"],
            "head_sha": run["head_sha"], "status": run["status"], "actor": actor, "trigger_actor": actor,
            "started_at": run["started_at"] or EPOCH, "completed_at": run["completed_at"] or EPOCH,
        }
        if run["head_branch"]:
            data["head_branch"] = run["head_branch"]
        if run["conclusion"]:
            data["conclusion"] = run["conclusion"]
        data.update(run["extra"])
        return data

    def job_json(self, r, run, job):
        full = "%s/%s" % (r["owner"], r["name"])
        def with_conclusion(data, conclusion):
            if conclusion:
                data["conclusion"] = conclusion
            return data

        data = with_conclusion({
            "id": job["id"], "run_id": run["id"],
            "run_url": "%s/api/v1/repos/%s/actions/runs/%d" % (self.base_url, full, run["id"]),
            "head_sha": run["head_sha"], "status": job["status"],
            "html_url": "%s/%s/actions/runs/%d/jobs/0" % (self.base_url, full, run["run_number"]),
            "name": job["name"], "labels": ["ubuntu-latest"], "run_attempt": 1,
            "steps": [with_conclusion({"name": s["name"], "number": s["number"], "status": s["status"],
                                       "started_at": s["started_at"] or EPOCH,
                                       "completed_at": s["completed_at"] or EPOCH}, s["conclusion"])
                      for s in job["steps"]],
            "created_at": run["created_at"], "started_at": job["started_at"] or EPOCH,
            "completed_at": job["completed_at"] or EPOCH,
        }, job["conclusion"])
        if run["head_branch"]:
            data["head_branch"] = run["head_branch"]
        if job["started_at"]:
            # A job waiting for a runner has none yet.
            data["runner_id"], data["runner_name"] = 1, "runner-1"
        return data

    def job_log(self, run, job):
        if job.get("log") is not None:
            return job["log"]
        t = run.get("started_at") or run["created_at"]
        stamp = t.replace("Z", ".0000000Z")
        lines = ["%s Set up job" % stamp, "%s Runner: runner-1" % stamp,
                 "%s Run %s" % (stamp, run["workflow"]), "%s \x1b[32mok\x1b[0m" % stamp]
        if run["conclusion"]:
            lines.append("%s Job %s: %s" % (stamp, job["name"], run["conclusion"]))
        return "\n".join(lines) + "\n"

    def resolve_ref(self, r, ref):
        """A dispatch ref as the server reads it: a full ref, else a branch, else a tag."""
        path = self.repo_dir(r)
        candidates = [ref] if ref.startswith("refs/") else ["refs/heads/" + ref, "refs/tags/" + ref]
        for full in candidates:
            if full.startswith("refs/heads/") or full.startswith("refs/tags/"):
                p = git(path, ["rev-parse", "--verify", "--quiet", full + "^{commit}"], check=False)
                if p.returncode == 0:
                    return full, p.stdout.decode().strip()
        return None, None


# ----------------------------------------------------------------------------------------
# HTTP


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Gitea"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    # The server tracks live connections so that "stop listening" can cut them.
    def setup(self):
        super().setup()
        with self.server.conn_lock:
            self.server.connections.add(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.server.conn_lock:
                self.server.connections.discard(self.connection)

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # ----- plumbing ---------------------------------------------------------------------

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.read_paced(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.read_paced(length) if length > 0 else b""

    def read_paced(self, length):
        chunk, pause_ms = self.read_pace
        if chunk <= 0:
            return self.rfile.read(length)
        pieces = []
        while length > 0:
            if pieces:
                time.sleep(pause_ms / 1000.0)
            piece = self.rfile.read(min(chunk, length))
            if not piece:
                break
            pieces.append(piece)
            length -= len(piece)
        return b"".join(pieces)

    def read_pace_for(self, raw_path):
        """The pace a script sets for reading this request's body: matched before the
        body is read, so on method and path alone."""
        st = self.state
        with st.lock:
            for s in st.scripts:
                if s["read_chunk"] > 0 and (s["method"] in ("", "*") or s["method"].upper() == self.command) \
                        and re.search(s["path"], raw_path):
                    return (s["read_chunk"], s["read_pause_ms"])
        return (0, 0)

    def send(self, status, body=b"", headers=None, content_type=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.answered = status
        try:
            self.send_response(status)
            sent = set()
            for k, v in (headers or {}).items():
                self.send_header(k, v)
                sent.add(k.lower())
            if content_type and "content-type" not in sent:
                self.send_header("Content-Type", content_type)
            if "content-length" not in sent:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.write_paced(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    def write_paced(self, body):
        chunk, pause_ms = self.pace
        if chunk <= 0:
            self.wfile.write(body)
            return
        for i in range(0, len(body), chunk):
            if i:
                time.sleep(pause_ms / 1000.0)
            self.wfile.write(body[i:i + chunk])
            self.wfile.flush()

    KEEPALIVE = b"0005\1"  # an empty packet on the pack's band: "still working"

    def send_held(self, status, body, headers):
        """The answer of a server that takes hold_ms to prepare the pack, as git's own
        upload-pack sends it: keepalive packets every keepalive_ms, or silence."""
        hold_ms, every_ms = self.hold
        section = body.find(b"000dpackfile\n")
        at = section + len(b"000dpackfile\n") if section >= 0 else 0
        beats = hold_ms // every_ms if every_ms > 0 and section >= 0 else 0
        self.answered = status
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body) + beats * len(self.KEEPALIVE)))
            self.end_headers()
            self.wfile.write(body[:at])
            self.wfile.flush()
            for _ in range(beats):
                time.sleep(every_ms / 1000.0)
                self.wfile.write(self.KEEPALIVE)
                self.wfile.flush()
            time.sleep((hold_ms - beats * every_ms) / 1000.0)
            self.wfile.write(body[at:])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    def send_json(self, status, value, headers=None):
        self.send(status, json.dumps(value, ensure_ascii=False), headers,
                  "application/json;charset=utf-8")

    def send_error_json(self, status, message):
        self.send_json(status, {"errors": None, "message": message,
                                "url": "%s/api/swagger" % self.state.base_url})

    def dispatch(self):
        started = time.monotonic()
        try:
            self.dispatch_request()
        finally:
            if TRACE:
                sys.stderr.write("gitea_server: %s %s -> %s, %.0f ms\n" % (
                    self.command, self.path, getattr(self, "answered", "-"), (time.monotonic() - started) * 1000))

    @staticmethod
    def plain_body(body, headers):
        if "gzip" in headers.get("content-encoding", ""):
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError):
                pass
        return body.decode("latin-1")

    def dispatch_request(self):
        # One handler serves every request of a kept-alive connection.
        self.pace = (0, 0)
        self.hold = (0, 0)
        if self.server.stopped:
            self.close_connection = True
            return
        raw_path = self.path
        self.read_pace = self.read_pace_for(raw_path) if not raw_path.startswith("/_test/") else (0, 0)
        body = self.read_body()
        if raw_path.startswith("/_test/"):
            return self.control(raw_path, body)
        st = self.state
        headers = {}
        for k, v in self.headers.items():
            k = k.lower()
            headers[k] = headers[k] + ", " + v if k in headers else v
        with st.lock:
            st.requests.append({"method": self.command, "path": raw_path, "headers": headers,
                                "body": body.decode("utf-8", "replace")})
            script = None
            for s in st.scripts:
                if (s["method"] in ("", "*") or s["method"].upper() == self.command) and \
                        re.search(s["path"], raw_path) and \
                        (not s["request_body"] or re.search(s["request_body"], self.plain_body(body, headers))):
                    script = s
                    break
            if script is not None:
                if script["times"] > 0:
                    script["times"] -= 1
                    if script["times"] == 0:
                        st.scripts.remove(script)
        if script is not None:
            self.pace = (script["chunk"], script["pause_ms"])
            self.hold = (script["hold_ms"], script["keepalive_ms"])
            if script["delay_ms"] > 0:
                time.sleep(script["delay_ms"] / 1000.0)
            if script.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if script["status"]:
                hdrs = dict(script["headers"])
                ctype = None
                if not any(k.lower() == "content-type" for k in hdrs):
                    ctype = "text/plain;charset=utf-8"
                    try:
                        json.loads(script["body"])
                        ctype = "application/json;charset=utf-8"
                    except ValueError:
                        pass
                return self.send(script["status"], script["body"], hdrs, ctype)
        try:
            if raw_path.startswith("/api/v1/") or raw_path == "/api/v1":
                self.api(raw_path, body, headers)
            else:
                self.git_http(raw_path, body, headers)
        except ApiError as e:
            self.send_error_json(e.status, e.message)
        except Exception as e:  # a fault of this server: say so loudly, answer 500
            import traceback
            traceback.print_exc(file=sys.stderr)
            self.send_error_json(500, "test server fault: %s" % e)

    # ----- REST API ------------------------------------------------------------------------

    def api_user(self, headers):
        auth = headers.get("authorization", "")
        token = None
        if auth.lower().startswith("token "):
            token = auth[6:].strip()
        elif auth.lower().startswith("bearer "):
            token = auth[7:].strip()
        if not token:
            raise ApiError(401, "token is required")
        u = self.state.user_for_token(token)
        if u is None:
            raise ApiError(401, "user does not exist [uid: 0, name: ]")
        return u

    def api(self, raw_path, body, headers):
        st = self.state
        parsed = urllib.parse.urlsplit(raw_path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        rest = parsed.path[len("/api/v1"):]
        raw_segs = [s for s in rest.split("/") if s != ""]
        segs = [urllib.parse.unquote(s) for s in raw_segs]
        m = self.command
        payload = None
        if m in ("POST", "PUT", "PATCH") and body:
            try:
                payload = json.loads(body.decode("utf-8"))
            except ValueError:
                raise ApiError(422, "invalid JSON body")
            if not isinstance(payload, dict):
                raise ApiError(422, "the JSON body must be an object")
        if payload is None:
            payload = {}

        # Token creation takes the password, never a token.
        if len(segs) == 3 and segs[0] == "users" and segs[2] == "tokens":
            return self.api_tokens(segs[1], headers, payload, m)
        if segs == ["version"]:
            return self.send_json(200, {"version": GITEA_VERSION})

        user = self.api_user(headers)
        with st.lock:
            if segs == ["user"] and m == "GET":
                return self.send_json(200, st.user_json(user))
            if segs == ["repos", "search"] and m == "GET":
                return self.api_repo_search(user, query)
            if segs == ["repos", "issues", "search"] and m == "GET":
                return self.api_issue_search(user, query)
            if len(segs) >= 3 and segs[0] == "repos":
                r = st.repo(segs[1], segs[2])
                return self.api_repo(r, user, segs[3:], query, payload, m)
        raise ApiError(404, "The target couldn't be found.")

    def api_tokens(self, login, headers, payload, method):
        st = self.state
        auth = headers.get("authorization", "")
        if not auth.lower().startswith("basic "):
            raise ApiError(401, "auth required")
        try:
            name, _, password = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            raise ApiError(401, "auth required")
        with st.lock:
            u = st.user(name)
            if u is None:
                raise ApiError(401, "user does not exist [uid: 0, name: %s]" % name)
            if u["password"] != password:
                raise ApiError(401, "user's password is invalid [uid: %d, name: %s]" % (u["id"], u["login"]))
            if u["two_factor"]:
                raise ApiError(401, "Only signed in user is allowed to call APIs: OTP code is required "
                                    "(two-factor authentication is enabled)")
            if u.get("webauthn"):
                raise ApiError(401, "basic authorization is not allowed while WebAuthn enrolled")
            if u["login"].lower() != login.lower():
                raise ApiError(403, "user should be an owner or a site admin")
            if method == "GET":
                return self.send_json(200, [{"id": t["id"], "name": t["name"], "sha1": "",
                                             "token_last_eight": t["token_last_eight"], "scopes": t["scopes"]}
                                            for t in u["tokens"]])
            if method != "POST":
                raise ApiError(405, "Method Not Allowed")
            name = payload.get("name") if isinstance(payload, dict) else None
            if not isinstance(name, str) or not name:
                raise ApiError(422, "[Name]: Required")
            scopes = payload.get("scopes") or []
            t = st.create_token(u, name, scopes)
            return self.send_json(201, {"id": t["id"], "name": t["name"], "sha1": t["sha1"],
                                        "token_last_eight": t["token_last_eight"], "scopes": t["scopes"]})

    @staticmethod
    def paging(query, default_limit=30, max_limit=50):
        try:
            limit = int(query.get("limit") or default_limit)
            page = int(query.get("page") or 1)
        except ValueError:
            raise ApiError(422, "invalid paging parameters")
        limit = max(1, min(limit if limit > 0 else default_limit, max_limit))
        page = max(page, 1)
        return limit, (page - 1) * limit

    def api_repo_search(self, user, query):
        st = self.state
        q = query.get("q", "").lower()
        limit, offset = self.paging(query, 10)
        hits = [r for r in st.repos.values() if q in r["name"].lower()
                or (query.get("includeDesc") in ("true", "1") and q in r["description"].lower())]
        hits = [r for r in hits if not r["private"] or r["owner"].lower() == user["login"].lower()]
        sort = query.get("sort", "")
        if sort == "alpha":
            hits.sort(key=lambda r: (r["owner"] + "/" + r["name"]).lower())
        elif sort in ("created", "id"):
            hits.sort(key=lambda r: r["id"])
        else:
            hits.sort(key=lambda r: r["id"])
        if query.get("order", "asc" if sort == "alpha" else "desc") == "desc":
            hits.reverse()
        page = hits[offset:offset + limit]
        return self.send_json(200, {"ok": True, "data": [st.repo_json(r, user) for r in page]},
                              {"X-Total-Count": str(len(hits))})

    def api_issue_search(self, user, query):
        st = self.state
        if query.get("type", "") not in ("", "pulls", "issues"):
            raise ApiError(422, "invalid type")
        if query.get("type") == "issues":
            return self.send_json(200, [], {"X-Total-Count": "0"})
        state = query.get("state", "open")
        login = user["login"].lower()
        found = []
        for r in st.repos.values():
            for p in r["pulls"]:
                st.sync_pull(r, p)
                if state != "all" and p["state"] != state:
                    continue
                if query.get("review_requested") in ("true", "1") and \
                        login not in [x.lower() for x in p["requested"]]:
                    continue
                if query.get("created") in ("true", "1") and p["author"].lower() != login:
                    continue
                if query.get("reviewed") in ("true", "1") and \
                        not any(rv["user"].lower() == login for rv in p["reviews"]):
                    continue
                if query.get("q") and query["q"].lower() not in p["title"].lower():
                    continue
                found.append((r, p))
        found.sort(key=lambda rp: (rp[1]["updated_at"], rp[1]["seq"]), reverse=True)
        limit, offset = self.paging(query, 10)
        page = found[offset:offset + limit]
        return self.send_json(200, [st.issue_json(r, p) for r, p in page], {"X-Total-Count": str(len(found))})

    def api_repo(self, r, user, segs, query, payload, m):
        st = self.state
        if not segs:
            if m != "GET":
                raise ApiError(405, "Method Not Allowed")
            return self.send_json(200, st.repo_json(r, user))
        head = segs[0]
        if head == "branches" and m == "GET":
            if len(segs) == 1:
                names = [n for n in git_out(st.repo_dir(r), ["for-each-ref", "--format=%(refname:strip=2)",
                                                             "refs/heads/"]).splitlines() if n]
                return self.send_json(200, [st.branch_json(r, n, user) for n in names])
            return self.send_json(200, st.branch_json(r, "/".join(segs[1:]), user))
        if head == "assignees" and len(segs) == 1 and m == "GET":
            logins = r["assignees"] if r["assignees"] is not None else [u["login"] for u in
                                                                          sorted(st.users.values(),
                                                                                 key=lambda u: u["id"])]
            return self.send_json(200, [st.user_json(st.user(x)) for x in logins if st.user(x)])
        if head == "tags" and len(segs) == 1 and m == "GET":
            return self.api_tags(r, query)
        if head == "pulls":
            return self.api_pulls(r, user, segs[1:], query, payload, m)
        if head == "actions":
            return self.api_actions(r, user, segs[1:], query, payload, m)
        raise ApiError(404, "The target couldn't be found.")

    def api_tags(self, r, query):
        st = self.state
        fmt = "%(refname:strip=2)%00%(objecttype)%00%(objectname)%00%(*objectname)%00" \
              "%(committerdate:iso-strict)%00%(*committerdate:iso-strict)%00%(contents)%1e"
        out = git_out(st.repo_dir(r), ["for-each-ref", "--sort=-creatordate", "--format=" + fmt, "refs/tags/"])
        tags = []
        for rec in out.split("\x1e"):
            rec = rec.lstrip("\n")
            if not rec:
                continue
            name, otype, oid, target, cdate, tdate, contents = (rec.split("\x00") + [""] * 7)[:7]
            annotated = otype == "tag"
            sha = target if annotated else oid
            created = to_utc_iso(tdate if annotated else cdate)
            full = "%s/%s" % (r["owner"], r["name"])
            tags.append({"name": name, "message": contents.rstrip("\n") if annotated else "", "id": oid,
                         "commit": {"url": "%s/api/v1/repos/%s/git/commits/%s" % (st.base_url, full, sha),
                                    "sha": sha, "created": created},
                         "zipball_url": "%s/%s/archive/%s.zip" % (st.base_url, full, name),
                         "tarball_url": "%s/%s/archive/%s.tar.gz" % (st.base_url, full, name)})
        limit, offset = self.paging(query, 30)
        return self.send_json(200, tags[offset:offset + limit], {"X-Total-Count": str(len(tags))})

    def api_pulls(self, r, user, segs, query, payload, m):
        st = self.state
        if not segs:
            if m == "GET":
                state = query.get("state", "open")
                for p in r["pulls"]:
                    st.sync_pull(r, p)
                found = [p for p in r["pulls"] if state == "all" or p["state"] == state]
                sort = query.get("sort", "")
                if sort == "recentupdate":
                    found.sort(key=lambda p: (p["updated_at"], p["seq"]), reverse=True)
                elif sort == "leastupdate":
                    found.sort(key=lambda p: (p["updated_at"], p["seq"]))
                elif sort == "oldest":
                    found.sort(key=lambda p: p["number"])
                else:
                    found.sort(key=lambda p: p["number"], reverse=True)
                limit, offset = self.paging(query, 30)
                return self.send_json(200, [st.pull_json(r, p) for p in found[offset:offset + limit]],
                                      {"X-Total-Count": str(len(found))})
            if m == "POST":
                for k in ("head", "base", "title", "body"):
                    if k in payload and not isinstance(payload[k], str):
                        raise ApiError(422, "[%s]: must be a string" % k.capitalize())
                p = st.create_pull(r, user, payload.get("head", ""), payload.get("base", ""),
                                   payload.get("title", ""), payload.get("body", ""))
                for login in payload.get("reviewers") or []:
                    if st.user(login) and login.lower() not in [x.lower() for x in p["requested"]]:
                        p["requested"].append(st.user(login)["login"])
                return self.send_json(201, st.pull_json(r, p))
            raise ApiError(405, "Method Not Allowed")
        first = segs[0]
        suffix = None
        for ext in (".diff", ".patch"):
            if first.endswith(ext):
                first, suffix = first[:-len(ext)], ext
        try:
            number = int(first)
        except ValueError:
            raise ApiError(404, "The target couldn't be found.")
        p = st.pull(r, number)
        st.sync_pull(r, p)
        if suffix is not None:
            if len(segs) != 1 or m != "GET":
                raise ApiError(404, "The target couldn't be found.")
            path = st.repo_dir(r)
            mb = st.pull_bases(r, p)[1]
            if suffix == ".diff":
                text = git(path, ["diff", "--no-color", "--full-index", mb or p["head_sha"], p["head_sha"]]).stdout
            else:
                text = git(path, ["format-patch", "--stdout", "%s..%s" % (mb, p["head_sha"])]).stdout
            return self.send(200, text, None, "text/plain;charset=utf-8")
        rest = segs[1:]
        if not rest:
            if m == "GET":
                return self.send_json(200, st.pull_json(r, p))
            if m == "PATCH":
                for k in ("title", "body", "state"):
                    if isinstance(payload.get(k), str):
                        p[k] = payload[k]
                        if k == "state" and payload[k] == "closed":
                            p["closed_at"] = now_iso()
                st.touch_pull(p)
                return self.send_json(201, st.pull_json(r, p))
            raise ApiError(405, "Method Not Allowed")
        what = rest[0]
        if what == "merge" and len(rest) == 1:
            if m == "GET":
                return self.send(204 if p["merged"] else 404, b"")
            if m == "POST":
                st.merge_pull(r, p, user, payload)
                return self.send(200, b"")
            raise ApiError(405, "Method Not Allowed")
        if what == "reviews" and len(rest) == 1:
            if m == "GET":
                limit, offset = self.paging(query, 30)
                reviews = p["reviews"][offset:offset + limit]
                return self.send_json(200, [st.review_json(r, p, rv) for rv in reviews])
            if m == "POST":
                event = payload.get("event") or "COMMENT"
                state = {"APPROVE": "APPROVED", "APPROVED": "APPROVED", "REQUEST_CHANGES": "REQUEST_CHANGES",
                         "COMMENT": "COMMENT", "PENDING": "PENDING"}.get(event)
                if state is None:
                    raise ApiError(422, "unknown review event: %s" % event)
                if user["login"].lower() == p["author"].lower() and state in ("APPROVED", "REQUEST_CHANGES"):
                    word = "approve" if state == "APPROVED" else "reject"
                    raise ApiError(422, "%s your own pull is not allowed" % word)
                if p["state"] != "open" and state in ("APPROVED", "REQUEST_CHANGES"):
                    raise ApiError(422, "pull request is closed")
                body = payload.get("body") if isinstance(payload.get("body"), str) else ""
                if state in ("REQUEST_CHANGES", "COMMENT") and not body.strip() and not payload.get("comments"):
                    raise ApiError(422, "review event %s requires a body" % state)
                commit = payload.get("commit_id") or p["head_sha"]
                # A decided review replaces the pending request for that reviewer.
                p["reviews"] = [rv for rv in p["reviews"]
                                if not (rv["state"] == "REQUEST_REVIEW" and rv["user"].lower() == user["login"].lower())]
                if state != "PENDING":
                    p["requested"] = [x for x in p["requested"] if x.lower() != user["login"].lower()]
                rv = st.add_review(r, p, user["login"], state, body, commit_id=commit)
                st.touch_pull(p)
                return self.send_json(200, st.review_json(r, p, rv))
            raise ApiError(405, "Method Not Allowed")
        if what == "requested_reviewers" and len(rest) == 1 and m in ("POST", "DELETE"):
            logins = payload.get("reviewers") or []
            if not isinstance(logins, list) or not all(isinstance(x, str) for x in logins):
                raise ApiError(422, "[Reviewers]: must be a list of names")
            made = []
            for login in logins:
                u = st.user(login)
                if u is None:
                    raise ApiError(422, "user does not exist [uid: 0, name: %s]" % login)
                if m == "POST":
                    if u["login"].lower() == p["author"].lower():
                        continue
                    if u["login"].lower() not in [x.lower() for x in p["requested"]]:
                        p["requested"].append(u["login"])
                        made.append(st.add_review(r, p, u["login"], "REQUEST_REVIEW", ""))
                else:
                    p["requested"] = [x for x in p["requested"] if x.lower() != u["login"].lower()]
                    p["reviews"] = [rv for rv in p["reviews"] if not (
                        rv["state"] == "REQUEST_REVIEW" and rv["user"].lower() == u["login"].lower())]
            st.touch_pull(p)
            if m == "DELETE":
                return self.send(204, b"")
            return self.send_json(201, [st.review_json(r, p, rv) for rv in made])
        raise ApiError(404, "The target couldn't be found.")

    def api_actions(self, r, user, segs, query, payload, m):
        st = self.state
        if segs == ["runs"] and m == "GET":
            runs = sorted(r["runs"], key=lambda run: run["id"], reverse=True)
            limit, offset = self.paging(query, 30, 100)
            page = runs[offset:offset + limit]
            answer = {"workflow_runs": [st.run_json(r, run) for run in page], "total_count": len(runs)}
            st.advance_runs(r)
            return self.send_json(200, answer)
        if len(segs) >= 2 and segs[0] == "runs" and m == "GET":
            run = st.find_run(r, self.number(segs[1]))
            if len(segs) == 2:
                return self.send_json(200, st.run_json(r, run))
            if segs[2:] == ["jobs"]:
                return self.send_json(200, {"jobs": [st.job_json(r, run, j) for j in run["jobs"]],
                                            "total_count": len(run["jobs"])})
        if len(segs) >= 2 and segs[0] == "jobs" and m == "GET":
            run, job = st.find_job(r, self.number(segs[1]))
            if len(segs) == 2:
                return self.send_json(200, st.job_json(r, run, job))
            if segs[2:] == ["logs"]:
                return self.send(200, st.job_log(run, job), None, "text/plain;charset=utf-8")
        if len(segs) == 3 and segs[0] == "workflows" and segs[2] == "dispatches" and m == "POST":
            workflow = segs[1]
            ref = payload.get("ref")
            if not isinstance(ref, str) or not ref:
                raise ApiError(422, "ref is required")
            inputs = payload.get("inputs") or {}
            if not isinstance(inputs, dict):
                raise ApiError(422, "inputs must be an object")
            if workflow in r["disabled_workflows"]:
                raise ApiError(403, "workflow is disabled")
            full_ref, sha = st.resolve_ref(r, ref)
            if full_ref is None:
                raise ApiError(404, "ref %s not found" % ref)
            # A workflow without a manual trigger is started all the same.
            found = any(git(st.repo_dir(r), ["cat-file", "-e", "%s:%s%s" % (sha, folder, workflow)],
                            check=False).returncode == 0
                        for folder in (".gitea/workflows/", ".github/workflows/"))
            if not found and not r["lenient_dispatch"]:
                raise ApiError(404, "workflow %s not found" % workflow)
            title = git_out(st.repo_dir(r), ["show", "-s", "--format=%s", sha]).strip()
            st.add_run(r, workflow, full_ref, sha, user["login"], title=title, inputs=inputs)
            return self.send(204, b"")
        raise ApiError(404, "The target couldn't be found.")

    @staticmethod
    def number(text):
        try:
            return int(text)
        except ValueError:
            raise ApiError(404, "The target couldn't be found.")

    # ----- git smart HTTP -----------------------------------------------------------------

    GIT_PATH = re.compile(r"^/([^/]+)/([^/]+?)(?:\.git)?(/(?:info/refs|git-upload-pack|git-receive-pack|HEAD"
                          r"|objects/.*))$")

    def git_http(self, raw_path, body, headers):
        st = self.state
        parsed = urllib.parse.urlsplit(raw_path)
        match = self.GIT_PATH.match(urllib.parse.unquote(parsed.path))
        if not match:
            return self.send(404, "Not found.\n", None, "text/plain;charset=utf-8")
        challenge = {"WWW-Authenticate": 'Basic realm="Gitea"'}
        user = None
        auth = headers.get("authorization", "")
        if auth.lower().startswith("basic "):
            try:
                name, _, secret = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")
                candidate = st.user_for_token(secret)
                if candidate is not None and candidate["login"].lower() == name.lower():
                    user = candidate
            except (ValueError, UnicodeDecodeError):
                user = None
        if user is None:
            return self.send(401, "Unauthorized\n", challenge, "text/plain;charset=utf-8")
        with st.lock:
            try:
                r = st.repo(match.group(1), match.group(2))
            except ApiError:
                return self.send(404, "Repository not found\n", None, "text/plain;charset=utf-8")
            path_info = "/%s/%s.git%s" % (r["owner"], r["name"], match.group(3))
            writing = match.group(3) == "/git-receive-pack" or parsed.query == "service=git-receive-pack"
            perms = r["permissions"]
            if writing and perms is not None and not perms.get("push", True):
                return self.send(403, "User permission denied for writing.\n", None, "text/plain;charset=utf-8")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", st.root),
            "GIT_PROJECT_ROOT": st.root, "GIT_HTTP_EXPORT_ALL": "1",
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
            "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.receivepack", "GIT_CONFIG_VALUE_0": "true",
            "PATH_INFO": path_info, "QUERY_STRING": parsed.query, "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": headers.get("content-type", ""), "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": user["login"], "REMOTE_ADDR": self.client_address[0],
            "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
        }
        if headers.get("content-encoding"):
            env["HTTP_CONTENT_ENCODING"] = headers["content-encoding"]
        if headers.get("git-protocol"):
            env["GIT_PROTOCOL"] = headers["git-protocol"]
            env["HTTP_GIT_PROTOCOL"] = headers["git-protocol"]
        proc = subprocess.run(["git", "http-backend"], input=body, stdout=subprocess.PIPE, env=env)
        out = proc.stdout
        sep = out.find(b"\r\n\r\n")
        sep_len = 4
        if sep < 0:
            sep, sep_len = out.find(b"\n\n"), 2
        if sep < 0:
            return self.send(500, "git http-backend gave no answer\n", None, "text/plain;charset=utf-8")
        status = 200
        resp_headers = {}
        for line in out[:sep].decode("latin-1").splitlines():
            k, _, v = line.partition(":")
            if k.lower() == "status":
                status = int(v.strip().split()[0])
            elif k:
                resp_headers[k.strip()] = v.strip()
        body = out[sep + sep_len:]
        if self.hold[0] > 0:
            self.send_held(status, body, resp_headers)
        else:
            self.send(status, body, resp_headers)
        if "git-receive-pack" in path_info and self.command == "POST":
            with st.lock:
                for p in r["pulls"]:
                    st.sync_pull(r, p)

    # ----- control plane ---------------------------------------------------------------------

    def control(self, raw_path, body):
        st = self.state
        action = urllib.parse.urlsplit(raw_path).path[len("/_test/"):]
        try:
            args = json.loads(body.decode("utf-8")) if body else {}
            if not isinstance(args, dict):
                raise ApiError(400, "the control body must be a JSON object")
            result = self.control_action(action, args)
        except ApiError as e:
            return self.send_json(e.status, {"error": e.message})
        except (ValueError, KeyError, TypeError, GitFailed) as e:
            return self.send_json(400, {"error": "%s: %s" % (type(e).__name__, e)})
        self.send_json(200, result)
        if action == "stop_listening":
            threading.Thread(target=self.server.stop_listening, daemon=True).start()

    def control_action(self, action, a):
        st = self.state
        with st.lock:
            if action == "add_user":
                u, token = st.add_user(a["login"], a.get("password", ""), a.get("full_name", ""),
                                       a.get("email", ""), a.get("is_admin", False), a.get("two_factor", False),
                                       a.get("webauthn", False))
                data = st.user_json(u)
                data["token"] = token["sha1"]
                return data
            if action == "add_token":
                u = st.user(a["login"])
                if u is None:
                    raise ApiError(404, "no such user")
                return {"token": st.create_token(u, a.get("name") or "token-%d" % st.next_id["token"],
                                                 a.get("scopes", []))["sha1"]}
            if action == "set_user":
                u = st.user(a["login"])
                if u is None:
                    raise ApiError(404, "no such user")
                for k in ("password", "full_name", "email", "is_admin", "two_factor", "webauthn"):
                    if k in a:
                        u[k] = a[k]
                return st.user_json(u)
            if action == "create_repo":
                r = st.create_repo(a["owner"], a["name"], a.get("initial_commit", True),
                                   a.get("default_branch", "main"), a.get("files"), a.get("description", ""),
                                   a.get("private", False))
                data = st.repo_json(r)
                data["path"] = st.repo_dir(r)
                return data
            if action == "set_repo":
                r = st.repo(a["owner"], a["name"])
                st.set_repo(r, a)
                return st.repo_json(r)
            if action == "commit":
                r = st.repo(a["owner"], a["name"])
                author = st.user(a["author"]) if a.get("author") else None
                sha = st.commit_files(r, a.get("branch") or r["default_branch"], a.get("files", {}),
                                      a.get("message", "Cambios"), author, a.get("from"))
                for p in r["pulls"]:
                    st.sync_pull(r, p)
                return {"sha": sha}
            if action == "set_branch":
                r = st.repo(a["owner"], a["name"])
                settings = st.branch_settings(r, a["branch"])
                settings.update({k: v for k, v in a.items() if k not in ("owner", "name", "branch")})
                st.write_push_hook(r)
                return {"branch": a["branch"], "settings": settings}
            if action == "create_pull":
                r = st.repo(a["owner"], a["name"])
                author = st.user(a["author"])
                if author is None:
                    raise ApiError(404, "no such user")
                p = st.create_pull(r, author, a["head"], a["base"], a.get("title", "Cambios"), a.get("body", ""))
                for login in a.get("reviewers", []):
                    p["requested"].append(login)
                    st.add_review(r, p, login, "REQUEST_REVIEW", "")
                return st.pull_json(r, p)
            if action == "set_pull":
                r = st.repo(a["owner"], a["name"])
                p = st.pull(r, int(a["number"]))
                for k, v in a.items():
                    if k in ("owner", "name", "number"):
                        continue
                    if k == "mergeable":
                        p["mergeable_override"] = v
                    elif k == "requested_reviewers":
                        p["requested"] = list(v)
                    elif k in ("title", "body", "state", "updated_at", "created_at", "merged", "author"):
                        p[k] = v
                    else:
                        p["extra"][k] = v
                return st.pull_json(r, p)
            if action == "add_review":
                r = st.repo(a["owner"], a["name"])
                p = st.pull(r, int(a["number"]))
                rv = st.add_review(r, p, a["user"], a.get("state", "APPROVED"), a.get("body", ""),
                                   a.get("commit_id"), a.get("stale"), a.get("dismissed", False),
                                   a.get("submitted_at"))
                return st.review_json(r, p, rv)
            if action == "set_defaults":
                if "run_plan" in a:
                    st.default_run_plan = list(a["run_plan"])
                return {"run_plan": st.default_run_plan}
            if action == "add_run":
                r = st.repo(a["owner"], a["name"])
                ref = a.get("ref", "refs/heads/" + r["default_branch"])
                run = st.add_run(r, a.get("workflow", "build.yml"), ref, a.get("head_sha", ""),
                                 a.get("actor", ""), a.get("run_plan"), a.get("title"), a.get("event", "push"))
                return self.control_set_run(r, run, a)
            if action == "set_run":
                r = st.repo(a["owner"], a["name"])
                return self.control_set_run(r, st.find_run(r, int(a["id"])), a)
            if action == "advance_runs":
                r = st.repo(a["owner"], a["name"])
                st.advance_runs(r)
                return {"runs": [st.run_json(r, run) for run in r["runs"]]}
            if action == "runs":
                r = st.repo(a["owner"], a["name"])
                return {"runs": [dict(st.run_json(r, run), inputs=run["inputs"],
                                      jobs=[j["id"] for j in run["jobs"]]) for run in r["runs"]]}
            if action == "set_job":
                r = st.repo(a["owner"], a["name"])
                run, job = st.find_job(r, int(a["id"]))
                for k in ("name", "status", "conclusion", "started_at", "completed_at", "log", "steps"):
                    if k in a:
                        job[k] = a[k]
                return st.job_json(r, run, job)
            if action == "script":
                re.compile(a.get("path", ""))
                re.compile(a.get("request_body", ""))
                b = a.get("body", "")
                s = {"method": a.get("method", ""), "path": a.get("path", ""), "status": int(a.get("status", 0)),
                     "body": b if isinstance(b, str) else json.dumps(b, ensure_ascii=False),
                     "headers": a.get("headers", {}), "delay_ms": int(a.get("delay_ms", 0)),
                     "times": int(a.get("times", 1)), "drop": bool(a.get("drop", False)),
                     "request_body": a.get("request_body", ""), "chunk": int(a.get("chunk", 0)),
                     "pause_ms": int(a.get("pause_ms", 0)), "hold_ms": int(a.get("hold_ms", 0)),
                     "keepalive_ms": int(a.get("keepalive_ms", 0)),
                     "read_chunk": int(a.get("read_chunk", 0)), "read_pause_ms": int(a.get("read_pause_ms", 0))}
                st.scripts.append(s)
                return {"scripts": len(st.scripts)}
            if action == "clear_scripts":
                st.scripts.clear()
                return {}
            if action == "requests":
                return {"requests": list(st.requests)}
            if action == "clear_requests":
                st.requests.clear()
                return {}
            if action == "state":
                return {"users": [st.user_json(u) for u in st.users.values()],
                        "repos": [dict(st.repo_json(r), path=st.repo_dir(r),
                                       pulls=[st.pull_json(r, p) for p in r["pulls"]])
                                  for r in st.repos.values()]}
            if action == "stop_listening":
                return {}
        raise ApiError(404, "unknown control action: %s" % action)

    def control_set_run(self, r, run, a):
        st = self.state
        if "run_plan" in a and a.get("run_plan") is not None and "status" not in a:
            run["plan"] = list(a["run_plan"])
        if "status" in a or "conclusion" in a:
            st.apply_run_state(run, {"status": a.get("status", run["status"]),
                                     "conclusion": a.get("conclusion", run["conclusion"]) or ""})
            if "run_plan" in a:
                run["plan"] = list(a["run_plan"] or [])
        if "created_at" in a:
            # A run dated back also started and ended back then.
            for k in ("started_at", "completed_at"):
                if run.get(k):
                    run[k] = a["created_at"]
            for job in run["jobs"]:
                for holder in [job] + job["steps"]:
                    for k in ("started_at", "completed_at"):
                        if holder.get(k):
                            holder[k] = a["created_at"]
        for k in ("display_title", "path", "head_branch", "head_sha", "created_at", "started_at",
                  "completed_at", "event"):
            if k in a:
                run[k] = a[k]
        if "jobs" in a:
            run["jobs"] = []
            for spec in a["jobs"]:
                job = st.new_job(run, spec.get("name", "build"), spec.get("log"))
                for k in ("status", "conclusion", "started_at", "completed_at", "steps"):
                    if k in spec:
                        job[k] = spec[k]
                run["jobs"].append(job)
        if "extra" in a:
            run["extra"].update(a["extra"])
        return dict(st.run_json(r, run), jobs=[j["id"] for j in run["jobs"]])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.stopped = False
        self.connections = set()
        self.conn_lock = threading.Lock()

    def handle_error(self, request, client_address):
        # A client that gave up (a time-out in a test) is no fault of ours.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def stop_listening(self):
        """Closes the listening socket and every open connection, so that the
        next request meets a refused connection."""
        self.stopped = True
        self.shutdown()
        self.server_close()
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="Test Gitea server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", help="folder of the bare repositories (default: a temporary folder)")
    parser.add_argument("--user", action="append", default=[],
                        help="login:password[:full name[:e-mail]]; may be repeated")
    parser.add_argument("--repo", action="append", default=[],
                        help="owner/name of a repository with an initial commit on main; may be repeated")
    parser.add_argument("--ignore-stdin", action="store_true", help="keep running when stdin closes")
    parser.add_argument("--remove-root", action="store_true", help="delete --root when the server ends")
    opts = parser.parse_args()

    own_root = None
    root = opts.root
    if not root:
        own_root = root = tempfile.mkdtemp(prefix="gitea-root-")
    elif opts.remove_root:
        own_root = root
    os.makedirs(root, exist_ok=True)
    state = State(root)
    server = Server(opts.port, state)
    port = server.server_address[1]
    state.base_url = "http://127.0.0.1:%d" % port

    for spec in opts.user:
        parts = spec.split(":", 3)
        login, password = parts[0], parts[1] if len(parts) > 1 else ""
        _, token = state.add_user(login, password, parts[2] if len(parts) > 2 else "",
                                  parts[3] if len(parts) > 3 else "")
        sys.stderr.write("usuario %s: token %s\n" % (login, token["sha1"]))
    for spec in opts.repo:
        owner, _, name = spec.partition("/")
        state.create_repo(owner, name)

    def leave(*_):
        if own_root:
            shutil.rmtree(own_root, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, leave)
    if not opts.ignore_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            leave()
        threading.Thread(target=watch_stdin, daemon=True).start()

    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        leave()
    if not server.stopped:
        leave()
    # Listening has stopped on request; stay alive, answering nothing, until
    # stdin closes or SIGTERM arrives.
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
