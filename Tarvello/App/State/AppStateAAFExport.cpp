// The start of AAF project exports: from the stems in the workspace to one
// queued export job per prepared project.
#include <coroutine>

#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"

namespace tarvello {
namespace {

const Logger& aafStartLog() {
    static const Logger logger("processing");
    return logger;
}

// Resumes the waiting export task with the user's answer.
struct AnswerAwaiter {
    // Shared by the awaiter and the answer callback, so it outlives whichever of the two goes
    // first.
    struct State {
        std::optional<bool> answer;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<State> state;
    // The callback may answer before the co_await is reached; then there is no suspension and the
    // stored answer is taken at once.
    bool await_ready() const { return state->answer.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { state->waiting = handle; }
    bool await_resume() const { return state->answer.value_or(false); }
};

// True only for the plan builder's own failure with this one code; runAAFExportTask then asks the
// user before it counts the project as failed.
bool isCategoryFadeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AAFExportPlanBuilder::Failure& failure) {
        return failure.code() == AAFExportPlanBuilder::Code::categoryChangeInsideFadeNotQualified;
    } catch (...) {
        return false;
    }
}

}  // namespace

// What one export run carries across its suspensions. The roles are recorded at the start, so
// later changes in the workspace don't alter what is exported; session and generation are compared
// later to notice a reset or a cancellation.
struct AppState::AAFExportStart {
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::string accessID;
    QUuid session;
    std::string generation;
    std::vector<AAFPreparedProjectReference> projects;
    Path folder;
    std::map<std::string, std::set<AAFStemRole>> roles;
};

// Collects the distinct projects behind the given paths, in order of first appearance. Example:
// two stems of project P and one of Q give P, Q; a path with neither binding nor recorded origin
// makes the whole answer notProjectStems.
AppState::AAFExportProjectLookup AppState::aafExportProject(const std::vector<Path>& urls) const {
    using Case = AAFExportProjectLookup::Case;
    AAFExportProjectLookup lookup;
    if (urls.empty()) return lookup;
    bool lacksProject = false;
    std::map<std::string, AAFPreparedProjectReference> seen;
    for (const auto& url : urls) {
        const auto& bindings = preparedAAFProjects();
        auto binding = bindings.find(url);
        if (binding == bindings.end()) {
            if (!ProjektHerkunft::lookup(url)) return {Case::notProjectStems, {}};
            // No early return here: a later path may still turn out to be no project stem at all,
            // and that answer takes precedence.
            lacksProject = true;
            continue;
        }
        const AAFPreparedProjectReference& reference = binding->second.project;
        if (auto known = seen.find(reference.id); known != seen.end()) {
            // The same id with a different reference means the paths disagree about the project,
            // so none is picked.
            if (!(known->second == reference)) return {Case::needsReimport, {}};
            continue;
        }
        seen.emplace(reference.id, reference);
        lookup.projects.push_back(reference);
    }
    if (lacksProject) return {Case::needsReimport, {}};
    lookup.kind = Case::projects;
    return lookup;
}

// Counts a binding only if its file is still in use among the audio files or stacks, because a
// binding alone does not prove that the stem is in the workspace. Role text that does not parse is
// skipped.
std::set<AAFStemRole> AppState::aafStemRolesInWorkspace(const AAFPreparedProjectReference& project) const {
    const PathSet inUse = audioURLsInUse(audioFiles(), stackSum());
    std::set<AAFStemRole> roles;
    for (const auto& [url, binding] : preparedAAFProjects()) {
        if (!(binding.project == project) || !inUse.contains(url)) continue;
        if (auto role = aafStemRoleFromRaw(binding.role)) roles.insert(*role);
    }
    return roles;
}

QCoro::Task<bool> AppState::frageAAFExportTrotzdem(std::string projektname) {
    auto state = std::make_shared<AnswerAwaiter::State>();
    askAAFExportTrotzdem(std::move(projektname), [state](bool answer) {
        state->answer = answer;
        // The handle is cleared before resuming, so a second answer cannot resume the same
        // coroutine twice. It is empty if the answer came before the suspension.
        if (auto waiting = std::exchange(state->waiting, {})) waiting.resume();
    });
    AnswerAwaiter answer{state};
    co_return co_await answer;
}

void AppState::startAAFExport(const std::vector<Path>& urls) {
    using Case = AAFExportProjectLookup::Case;
    const AAFExportProjectLookup lookup = aafExportProject(urls);
    if (lookup.kind == Case::notProjectStems) return;
    if (lookup.kind == Case::needsReimport) {
        errorTitle.set(QString::fromStdString(localized("aaf.export.failed.title")));
        errorMessage.set(QString::fromStdString(localized("aaf.export.error.reimport")));
        return;
    }
    auto start = std::make_shared<AAFExportStart>();
    for (const auto& project : lookup.projects) start->roles[project.id] = aafStemRolesInWorkspace(project);
    start->projects = lookup.projects;
    // Taken before the folder dialog opens; runAAFExportTask releases it, both when the dialog
    // yields no folder and after the last project.
    start->lease = jobManager().leaseProjectManifests(lookup.projects);
    start->session = sessionID();
    start->generation = jobManager().cancellationGeneration();

    PathSet files(urls.begin(), urls.end());
    for (const auto& project : lookup.projects) files.insert(project.manifestURL());
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, files);
    runAAFExportTask(QPointer<AppState>(this), std::move(start), std::move(task));
}

// Receives a QPointer because the owner can vanish during a co_await; it is tested again after
// waits before it is used.
QCoro::Task<> AppState::runAAFExportTask(QPointer<AppState> owner, std::shared_ptr<AAFExportStart> start,
                                         TaskHandlePtr task) {
    SessionTaskEnd end{task};
    std::optional<TemporaryOutputFolder> folder;
    if (owner) {
        auto choosing = owner->chooseAAFExportFolder
                            ? owner->chooseAAFExportFolder()
                            : owner->outputLocation().chooseTemporaryFolder(
                                  QString::fromStdString(localized("aaf.export.folderTitle")));
        folder = co_await std::move(choosing);
    }
    // No temporary access has been opened yet, so the lease is all there is to give back.
    if (!owner || !folder) {
        if (start->lease) start->lease->release();
        co_return;
    }
    JobManager& jobs = owner->jobManager();
    start->folder = folder->url;
    start->accessID = jobs.openTemporaryOutputAccess(folder->url, folder->securityScopeStarted);

    // The null test comes first since the next two terms read through owner. A changed session, a
    // new cancellation generation or a cancelled task each stop the queueing of further projects.
    const auto mayContinue = [&] {
        return owner && owner->sessionID() == start->session &&
               owner->jobManager().cancellationGeneration() == start->generation && !task->isCancelled();
    };
    std::vector<std::string> failures;
    // Hands an exception to the caller through failed and not by throwing, so the loop can decide
    // between asking, stopping and noting a failure.
    const auto queue = [&](const AAFPreparedProjectReference& project,
                           AAFExportPlanBuilder::KategorienInBlenden inFades,
                           std::exception_ptr* failed) -> QCoro::Task<> {
        JobManager* manager = &owner->jobManager();
        const Path destination = start->folder / OutputPlanner::aafProjectFileName(project.displayName);
        std::optional<std::set<AAFStemRole>> roles;
        if (auto it = start->roles.find(project.id); it != start->roles.end()) roles = it->second;
        auto store = manager->aafProjectStore();
        try {
            auto queueing = manager->withAAFAdmission(
                project, start->accessID,
                [manager, destination, store, project, roles, inFades,
                 accessID = start->accessID](AdmissionBoxPtr box, std::shared_ptr<bool> created) {
                    return manager->enqueueAAFExport(destination, [box] { return box->isCancelled(); }, store, project,
                                                     roles, box, inFades, std::nullopt, accessID, created);
                },
                task->stopToken());
            co_await std::move(queueing);
        } catch (...) {
            *failed = std::current_exception();
        }
    };
    const auto failureLine = [](const AAFPreparedProjectReference& project, const std::exception_ptr& error) {
        return project.displayName + ": " + AAFExportVerification::errorKey(error);
    };

    for (const auto& project : start->projects) {
        if (!mayContinue()) break;
        std::exception_ptr error;
        auto first = queue(project, AAFExportPlanBuilder::KategorienInBlenden::abbrechen, &error);
        co_await std::move(first);
        if (!error) continue;
        if (isCategoryFadeFailure(error)) {
            if (!owner || owner->sessionID() != start->session) break;
            auto asking = owner->frageAAFExportTrotzdem(project.displayName);
            const bool proceed = co_await std::move(asking);
            // A refusal skips this project without listing it as a failure; the next project still
            // gets its turn.
            if (!proceed) continue;
            if (!mayContinue()) break;
            // Cleared so that the check after the second attempt sees only that attempt's outcome.
            error = nullptr;
            auto again = queue(project, AAFExportPlanBuilder::KategorienInBlenden::ungeteiltEinsortieren, &error);
            co_await std::move(again);
            if (!error) continue;
            if (isCancellationError(error)) break;
            failures.push_back(failureLine(project, error));
            continue;
        }
        // Cancellation ends the loop without a line of its own, yet failures gathered before it
        // are still reported below.
        if (isCancellationError(error)) break;
        aafStartLog().error("AAF-Export nicht eingereiht: " + logPrivate(project.displayName));
        failures.push_back(failureLine(project, error));
    }

    if (owner && owner->sessionID() == start->session && !failures.empty()) {
        std::string text;
        for (const auto& line : failures) text += (text.empty() ? "" : "\n\n") + line;
        owner->errorTitle.set(QString::fromStdString(localized("aaf.export.failed.title")));
        owner->errorMessage.set(QString::fromStdString(text));
    }
    // Breaks from the loop land here too, so the lease is released even when the owner is gone.
    if (start->lease) start->lease->release();
    if (owner) owner->jobManager().completeTemporaryOutputAccessSetup(start->accessID);
}

}  // namespace tarvello
