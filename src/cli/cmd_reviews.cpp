// Review requests from the terminal: asking for one, listing, deciding and
// integrating, with the command line's own integration routine.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_wait.h"
#include "cli/cmd_shared.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/resolve.h"
#include "git/operations.h"
#include "git/status.h"
#include "gitea/merge.h"
#include "gitea/pulls.h"
#include "util/text.h"

namespace nimbrel {

namespace {

// The owner and repository of a request's web address, which ends in
// "{owner}/{repo}/pulls/{number}".
std::optional<std::pair<std::string, std::string>> repo_from_url(const std::string& url) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = url.find('/', start);
        parts.push_back(url.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Fewer than four parts cannot hold owner, repo, "pulls" and number.
    if (parts.size() < 4) return std::nullopt;
    return std::make_pair(parts[parts.size() - 4], parts[parts.size() - 3]);
}

// The project the activity event of a review reference names: the configured
// one, else the bare repository (no folder, so no working version).
Project event_project_of(const ReviewRef& ref) {
    // A bare repository has no path, so code given it must not touch a working copy.
    if (ref.project) return *ref.project;
    Project project;
    project.id = ref.owner + "/" + ref.repo;
    project.owner = ref.owner;
    project.repo = ref.repo;
    return project;
}

// Merges the request on the server and, when the working copy still stands
// unchanged on the merged commit, takes it back to the default branch.
Status cli_integrate(CliContext& ctx, const PullRequest& pull, const std::optional<Project>& project) {
    std::string owner, repo;
    if (project) {
        owner = project->owner;
        repo = project->repo;
    } else if (auto named = repo_from_url(pull.html_url)) {
        std::tie(owner, repo) = *named;
    } else {
        return fail("No se sabe de qué proyecto es la solicitud.");
    }

    auto merged = wait_blocking([&] { return merge_with_repo_style(ctx.gitea, owner, repo, pull.number); });
    if (!merged) return merged.failure();
    switch (merged->kind) {
        case MergeOutcome::Kind::Conflict:
            return fail("Los cambios chocan con la principal. Usa «nimbrel traer-novedades» y vuelve a intentarlo.");
        case MergeOutcome::Kind::NotReady:
            // The server's message follows a space, and the whole text is then trimmed.
            return fail(trim("Todavía no se puede integrar: faltan aprobaciones o comprobaciones " +
                             terminal_field(merged->message)));
        case MergeOutcome::Kind::Merged:
            break;
    }
    cli_print("Cambios integrados en la versión principal.\n");

    // Without a configured project there is no folder to move back.
    if (!project) return {};
    RepoStatus status = compute_status(ctx.identity, project->path, false);
    if (status.branch != pull.head_ref || status.changes != 0 ||
        head_commit(ctx.identity, project->path) != pull.head_sha)
        return {};
    // A failure here is reported even though the merge on the server has already happened.
    Status back = git_return_to_default(ctx.identity, project->path, pull.head_ref, pull.base_ref);
    if (!back) return fail(terminal_field(back.error()));
    cli_print("Has vuelto a la versión principal y «" + terminal_field(pull.head_ref) + "» se ha borrado.\n");
    return {};
}

// Reads how many approvals the base branch requires and needs at least that many --revisor users,
// otherwise it fails and lists the other assignable users. It then reuses an open request or
// creates one. With no approvals required it merges at once; otherwise it asks the reviewers.
Status cli_request_review(CliContext& ctx, const Project& project, const std::string& branch,
                          const std::string& base, const CliArgs& args) {
    auto protection =
        wait_blocking([&] { return branch_protection(ctx.gitea, project.owner, project.repo, base); });
    if (!protection) return protection.failure();
    const std::uint32_t required = protection->required;

    std::vector<std::string> reviewers;
    if (auto it = args.options.find("revisor"); it != args.options.end()) reviewers = it->second;
    if (reviewers.size() < required) {
        auto assignees = wait_blocking([&] { return list_assignees(ctx.gitea, project.owner, project.repo); });
        std::vector<std::string> logins;
        // If the assignee lookup fails, the list stays empty but the error is still shown.
        if (assignees)
            for (const auto& user : *assignees)
                if (user.login != ctx.username) logins.push_back(terminal_field(user.login));
        return fail("Este proyecto exige " + std::to_string(required) +
                    " aprobación(es): indica revisores con --revisor <usuario>.\nPueden revisar: " +
                    join_texts(logins, ", "));
    }

    std::string title;
    if (auto given = option_values(args, {"titulo"})) {
        title = *given;
    } else {
        title = branch;
        // Without --titulo the branch becomes the title: "nueva-funcion_v2" gives "nueva funcion
        // v2".
        for (char& c : title)
            if (c == '-' || c == '_') c = ' ';
    }
    std::string description = option_values(args, {"descripcion"}).value_or("");

    auto existing =
        wait_blocking([&] { return list_pulls(ctx.gitea, project.owner, project.repo, branch, base); });
    if (!existing) return existing.failure();
    PullRequest pull;
    // Only an open request is reused, and then the title and description given here are not
    // applied. A closed one leads to a new request.
    if (existing->has_value() && (*existing)->state == "open") {
        pull = **existing;
    } else {
        auto created = wait_blocking(
            [&] { return create_pull(ctx.gitea, project.owner, project.repo, branch, base, title, description); });
        if (!created) return created.failure();
        pull = std::move(*created);
    }

    // With no approvals required, any reviewers given are not asked.
    if (required == 0) {
        cli_print("Este proyecto no exige revisión: se integra directamente.\n");
        return cli_integrate(ctx, pull, project);
    }
    Status asked = wait_blocking(
        [&] { return request_reviewers(ctx.gitea, project.owner, project.repo, pull.number, reviewers); });
    if (!asked) return asked;
    cli_print("Solicitud de revisión enviada a " + terminal_field(join_texts(reviewers, ", ")) +
              ". Número: " + terminal_field(project.id) + "#" + std::to_string(pull.number) + "\n");
    return {};
}

// Both decisions post a review on the referenced request. Asking for changes requires a comment.
// An approval then reloads the request, its base branch's protection and all reviews, and
// integrates only with enough approvals, no pending change request, and the server's permission to
// merge.
Status cli_decide_review(CliContext& ctx, const CliArgs& args, bool approve) {
    auto ref = parse_review_ref(ctx.config.projects, args);
    if (!ref) return ref.failure();
    // Set before any server call, so the event names the project even when a later step fails.
    ctx.event_project = event_project_of(*ref);
    const auto number = static_cast<std::int64_t>(ref->number);
    std::string comment = trim(option_values(args, {"mensaje", "m"}).value_or(""));

    if (!approve) {
        if (comment.empty()) return fail("Explica qué cambios hacen falta con -m \"…\".");
        Status posted = wait_blocking(
            [&] { return post_review(ctx.gitea, ref->owner, ref->repo, number, "REQUEST_CHANGES", comment); });
        if (!posted) return posted;
        cli_print("Se han pedido cambios al autor.\n");
        return {};
    }

    Status posted =
        wait_blocking([&] { return post_review(ctx.gitea, ref->owner, ref->repo, number, "APPROVED", comment); });
    if (!posted) return posted;
    auto pull = wait_blocking([&] { return get_pull(ctx.gitea, ref->owner, ref->repo, number); });
    if (!pull) return pull.failure();
    auto protection = wait_blocking(
        [&] { return branch_protection(ctx.gitea, ref->owner, ref->repo, pull->base_ref); });
    if (!protection) return protection.failure();
    auto reviews = wait_blocking([&] { return list_reviews(ctx.gitea, ref->owner, ref->repo, number); });
    // A failed review list is counted as empty instead of failing a command whose approval is
    // already posted.
    ReviewTally tally =
        count_reviews(reviews ? *reviews : std::vector<PullReview>{}, pull->author.login);

    if (tally.approvals >= protection->required && !tally.changes_requested && protection->can_merge) {
        cli_print("Aprobada. Ya tiene todas las aprobaciones: se integra.\n");
        return cli_integrate(ctx, *pull, ref->project);
    }
    cli_print("Aprobada. Falta la aprobación de otros revisores para integrarla.\n");
    return {};
}

}  // namespace

// Checks run in this order: on a working version, in sync with the server (Verde), and with
// changes of its own against the default branch, which becomes the request's base.
Status cmd_solicitar_revision(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    RepoStatus status = compute_status(ctx.identity, project->path, true);
    if (status.on_default) return fail("La revisión se pide desde una versión de trabajo (nimbrel crear <nombre>).");
    if (status.light != StatusLight::Verde)
        return fail("Primero sube tus cambios (nimbrel subir) o descarga las novedades (nimbrel descargar).");
    if (status.base_ahead == 0)
        return fail("«" + terminal_field(status.branch) +
                    "» aún no tiene cambios respecto a la principal: no hay nada que revisar.");
    return cli_request_review(ctx, *project, status.branch, status.default_branch, args);
}

// The list of pending reviews must load. The user's own requests are optional, and if they fail to
// load they show as an empty list.
Status cmd_revisiones(CliContext& ctx, const CliArgs&) {
    auto pending = wait_blocking([&] { return search_pulls(ctx.gitea, "review_requested"); });
    if (!pending) return pending.failure();
    auto mine = wait_blocking([&] { return search_pulls(ctx.gitea, "created"); });
    std::vector<ReviewRequestItem> own = mine ? std::move(*mine) : std::vector<ReviewRequestItem>{};

    auto head = [](const ReviewRequestItem& item) {
        return "  " + terminal_field(item.owner) + "/" + terminal_field(item.repo) + "#" +
               pad_right(std::to_string(item.number), 5) + " " + terminal_field(item.title);
    };
    cli_print("Pendientes de tu aprobación (" + std::to_string(pending->size()) + "):\n");
    for (const auto& item : *pending) {
        // A full name of nothing but invisible controls counts as none.
        const std::string full_name = terminal_field(item.author.fullName);
        // Falls back to the login when the displayed full name is blank.
        const std::string author = is_blank(full_name) ? terminal_field(item.author.login) : full_name;
        cli_print(head(item) + "  — de " + author + "\n");
    }
    cli_print("\nTus solicitudes abiertas (" + std::to_string(own.size()) + "):\n");
    for (const auto& item : own) cli_print(head(item) + "\n");
    cli_print("\n  nimbrel aprobar <proyecto>#<n>            Aprobar (e integrar si ya está todo)\n"
              "  nimbrel pedir-cambios <proyecto>#<n> -m \"…\"  Pedir cambios con un comentario\n"
              "  nimbrel integrar [<proyecto>#<n>]         Integrar una solicitud aprobada\n");
    return {};
}

Status cmd_aprobar(CliContext& ctx, const CliArgs& args) { return cli_decide_review(ctx, args, true); }

Status cmd_pedir_cambios(CliContext& ctx, const CliArgs& args) { return cli_decide_review(ctx, args, false); }

// A positional "<proyecto>#<n>" names the request directly. Without one, the open request from the
// current working version to the default branch is used, which cannot apply on the default branch
// itself.
Status cmd_integrar(CliContext& ctx, const CliArgs& args) {
    if (!args.positionals.empty()) {
        auto ref = parse_review_ref(ctx.config.projects, args);
        if (!ref) return ref.failure();
        ctx.event_project = event_project_of(*ref);
        auto pull = wait_blocking(
            [&] { return get_pull(ctx.gitea, ref->owner, ref->repo, static_cast<std::int64_t>(ref->number)); });
        if (!pull) return pull.failure();
        return cli_integrate(ctx, *pull, ref->project);
    }

    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    RepoStatus status = compute_status(ctx.identity, project->path, false);
    if (status.on_default) return fail("Estás en la principal: indica qué solicitud integrar (<proyecto>#<n>).");
    auto pull = wait_blocking([&] {
        return list_pulls(ctx.gitea, project->owner, project->repo, status.branch, status.default_branch);
    });
    if (!pull) return pull.failure();
    if (!pull->has_value() || (*pull)->state != "open")
        return fail("No hay ninguna solicitud abierta para esta versión de trabajo.");
    return cli_integrate(ctx, **pull, *project);
}

}  // namespace nimbrel
