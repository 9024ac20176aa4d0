// Renaming a job's source file once every job of it is done and its items have
// left the workspace; a failed or cancelled job keeps the name.
#include <algorithm>
#include <thread>

#include <QCoreApplication>
#include <QPointer>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"

namespace tarvello {
namespace {

// Matches on the exact URL as stored, without standardizing it, and skips jobs that carry no
// rename rule. The result keeps the manager's order, so front() in attemptNameShiftSourceRename is
// the first listed of these jobs.
std::vector<JobPtr> jobsOfSource(const AppState& state, const AppState::Path& url) {
    std::vector<JobPtr> jobs;
    for (const JobPtr& job : state.jobManager().jobs())
        if (job->sourceRename() && job->sourceAudioURL() == url) jobs.push_back(job);
    return jobs;
}

bool isActive(const Job& job) {
    return job.state().kind == JobState::Case::waiting || job.state().kind == JobState::Case::running;
}

// Runs the file work off the main thread and hands its outcomes back there.
void renameInBackground(AppState& state, std::function<std::vector<NameShiftRenameOutcome>()> work,
                        std::function<void(AppState&, const std::vector<NameShiftRenameOutcome>&)> apply) {
    // The state may be gone before the work ends. The pointer is tested and followed only in the
    // queued call, which runs on the thread that owns the application object, not on the worker.
    QPointer<AppState> weak(&state);
    // The thread is detached and nothing waits for it, so work must hold what it needs by value
    // and may not reach into the state.
    std::thread([weak, work = std::move(work), apply = std::move(apply)]() mutable {
        auto outcomes = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, outcomes = std::move(outcomes), apply = std::move(apply)] {
                if (weak) apply(*weak, outcomes);
            },
            Qt::QueuedConnection);
    }).detach();
}

void insertStandardized(AppState::PathSet& set, const AppState::Path& url) {
    set.insert(NameShiftRenamer::standardized(url));
}

}  // namespace

// Swaps the note stored as pending for another text. With notes A and P, P pending, the note N
// gives A and N, while nullopt gives A alone. The new note is not stored as pending, so a later
// call leaves it in the list.
void AppState::replacePendingSourceRenameNote(Job& job, std::optional<std::string> note) {
    std::vector<std::string> notes = job.notes();
    if (const auto& pending = job.pendingSourceRenameNote()) {
        // The text must be erased before the stored value is cleared, because pending may refer to
        // that very value.
        std::erase(notes, *pending);
        job.setPendingSourceRenameNote(std::nullopt);
    }
    if (note && std::find(notes.begin(), notes.end(), *note) == notes.end()) notes.push_back(*note);
    job.setNotes(std::move(notes));
}

// One veto holds for the source as a whole: later attempts end at the first check, the URL leaves
// the deferred set, and its jobs that carry a rename rule are told the name was kept.
void AppState::vetoNameShiftSource(const Path& url) {
    nameShiftSourceBookkeeping.vetoed.insert(url);
    nameShiftSourceBookkeeping.deferred.erase(url);
    for (const JobPtr& job : jobsOfSource(*this, url))
        replacePendingSourceRenameNote(*job, localized("nameShift.job.sourceKeptFailed"));
}

void AppState::processPendingNameShiftSources() {
    // A copy, because attemptNameShiftSourceRename inserts into and erases from the deferred set
    // while this loop runs.
    const PathSet deferred = nameShiftSourceBookkeeping.deferred;
    for (const Path& url : deferred) attemptNameShiftSourceRename(url);
}

void AppState::settleNameShiftSources(const PathSet& urls) {
    // erase returns 1 only for a URL that was awaiting its flush, so other URLs are skipped and a
    // repeated call does not attempt the same one twice. The set passed in must not be
    // awaitingFlush itself, which shrinks during the loop.
    for (const Path& url : urls)
        if (nameShiftSourceBookkeeping.awaitingFlush.erase(url)) attemptNameShiftSourceRename(url);
}

// Works down a ladder: dropped when no job is left or a veto stands, deferred while a job still
// needs the file, vetoed when a job failed or was cancelled, kept with a note while the file is
// listed. What passes gets its new name worked out and is renamed in the background.
void AppState::attemptNameShiftSourceRename(const Path& url) {
    auto& books = nameShiftSourceBookkeeping;
    const std::vector<JobPtr> jobs = jobsOfSource(*this, url);
    if (jobs.empty() || books.vetoed.contains(url)) {
        books.deferred.erase(url);
        return;
    }
    // Tested before failures, so with one job failed and another running the source is deferred
    // now and vetoed on a later attempt. processPendingNameShiftSources makes that attempt.
    if (jobManager().isSourceInUse(url) ||
        std::any_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return isActive(*job); })) {
        books.deferred.insert(url);
        return;
    }
    books.deferred.erase(url);
    if (std::any_of(jobs.begin(), jobs.end(), [](const JobPtr& job) {
            return job->state().kind == JobState::Case::failed || job->state().kind == JobState::Case::cancelled;
        })) {
        vetoNameShiftSource(url);
        return;
    }
    const auto& listed = audioFiles();
    // A listed file is not deferred again; another attempt has to come from outside this method.
    if (std::any_of(listed.begin(), listed.end(), [&](const MediaFile& file) { return file.url() == url; })) {
        for (const JobPtr& job : jobs) replacePendingSourceRenameNote(*job, localized("nameShift.job.sourceKeptInUse"));
        return;
    }
    // The jobs share one file, which can take one name, so the first job's rule decides for all of
    // them.
    const auto outcome = jobs.front()->sourceRename()->newName(url, std::nullopt);
    switch (outcome.kind) {
    case NameShiftSourceRename::Outcome::Case::unchanged:
        for (const JobPtr& job : jobs) replacePendingSourceRenameNote(*job, std::nullopt);
        return;
    case NameShiftSourceRename::Outcome::Case::missing: {
        const std::string word = "{" + std::string(outcome.token->rawValue()) + "}";
        for (const JobPtr& job : jobs)
            replacePendingSourceRenameNote(*job, localizedFormat("nameShift.job.sourceKeptMissing", {word}));
        return;
    }
    case NameShiftSourceRename::Outcome::Case::rename: break;
    }

    const NameShiftRenameOperation operation{jobs.front()->id(), url, outcome.name};
    // A result that comes back after a reset must not write notes or URLs into jobs of the earlier
    // session. The file work itself is not undone by that.
    const QUuid session = sessionID();
    renameInBackground(
        *this, [operation] { return NameShiftRenamer::perform({operation}); },
        [session, jobs](AppState& state, const std::vector<NameShiftRenameOutcome>& outcomes) {
            if (state.sessionID() != session || outcomes.empty()) return;
            const NameShiftRenameOutcome& first = outcomes.front();
            std::string note;
            if (first.failure) {
                note = localizedFormat("nameShift.job.sourceNotRenamed", {*first.failure});
            } else {
                note = localizedFormat("nameShift.job.sourceRenamed", {first.to.filename().string()});
                // sourceAudioURL stays as it was, since undoNameShiftSourceRename takes the old
                // file name from it. The new URL goes to every job collected for the source, which
                // is how the undo finds them again.
                for (const JobPtr& job : jobs) {
                    job->setRenamedSourceURL(first.to);
                    job->setRenamedSourceIdentity(first.identity);
                }
                static const Logger processing("processing");
                processing.info("Zizo Vovaz: Quelldatei umbenannt " + logPrivate(first.from.filename().string()) +
                                " → " + logPrivate(first.to.filename().string()));
            }
            for (const JobPtr& job : jobs) replacePendingSourceRenameNote(*job, note);
        });
}

// Needs a recorded rename and the original URL. With b.wav as the renamed file and a.wav as
// sourceAudioURL, the operation turns b.wav back into a.wav; just the file name is passed, not the
// old folder.
void AppState::undoNameShiftSourceRename(const JobPtr& job) {
    if (!job->renamedSourceURL() || !job->sourceAudioURL()) return;
    const Path renamed = *job->renamedSourceURL();
    NameShiftUndoPlan plan;
    plan.operations.push_back({job->id(), renamed, job->sourceAudioURL()->filename().string()});
    // A file put in the renamed file's place since is not the source: the
    // identity taken after the rename keeps the undo from moving it.
    if (job->renamedSourceIdentity()) plan.identities[job->id()] = *job->renamedSourceIdentity();
    renameInBackground(
        *this, [plan] { return NameShiftRenamer::undo(plan.operations, plan.identities); },
        [renamed](AppState& state, const std::vector<NameShiftRenameOutcome>& outcomes) {
            if (outcomes.empty()) return;
            std::vector<JobPtr> affected;
            // Looked up when the result arrives rather than captured before, so jobs that left the
            // manager meanwhile stay untouched and those sharing the renamed file are updated
            // together.
            for (const JobPtr& candidate : state.jobManager().jobs())
                if (candidate->renamedSourceURL() == renamed) affected.push_back(candidate);
            const NameShiftRenameOutcome& first = outcomes.front();
            auto appendOnce = [](Job& job, const std::string& note) {
                std::vector<std::string> notes = job.notes();
                if (std::find(notes.begin(), notes.end(), note) != notes.end()) return;
                notes.push_back(note);
                job.setNotes(std::move(notes));
            };
            if (first.failure) {
                // The renamed URL stays recorded after a failure, so the undo can be asked for
                // again; appendOnce then keeps a repeated failure from adding the same note twice.
                for (const JobPtr& job : affected)
                    appendOnce(*job, localizedFormat("nameShift.job.sourceNotRenamed", {*first.failure}));
                return;
            }
            // Rebuilt to find the note by its text, so key and argument must match those used in
            // attemptNameShiftSourceRename.
            const std::string renamedNote = localizedFormat("nameShift.job.sourceRenamed", {renamed.filename().string()});
            for (const JobPtr& job : affected) {
                job->setRenamedSourceURL(std::nullopt);
                job->setRenamedSourceIdentity(std::nullopt);
                std::vector<std::string> notes = job->notes();
                std::erase(notes, renamedNote);
                job->setNotes(std::move(notes));
                appendOnce(*job, localized("nameShift.job.sourceRestored"));
            }
        });
}

AppState::PathSet AppState::nameShiftSourcesInUse() const {
    PathSet inUse = nameShiftSourcesListed();
    inUse.merge(nameShiftSourcesInJobs());
    return inUse;
}

AppState::PathSet AppState::nameShiftSourcesListed() const {
    PathSet listed;
    for (const MediaFile& file : audioFiles()) insertStandardized(listed, file.url());
    if (referenceVideo()) insertStandardized(listed, referenceVideo()->url());
    for (const MediaFile& file : extraVideos()) insertStandardized(listed, file.url());
    for (const MediaFile& file : deduzEzuruVideos()) insertStandardized(listed, file.url());
    return listed;
}

// Counts waiting and running jobs only; a finished, failed or cancelled job holds no claim on its
// files. An AAF job contributes its input URLs and nothing else, hence the early continue.
AppState::PathSet AppState::nameShiftSourcesInJobs() const {
    PathSet inUse;
    for (const JobPtr& job : jobManager().jobs()) {
        if (!isActive(*job)) continue;
        if (job->aafInputURLs()) {
            for (const Path& url : *job->aafInputURLs()) insertStandardized(inUse, url);
            continue;
        }
        for (const Path& url : job->additionalTrackURLs()) insertStandardized(inUse, url);
        if (job->sourceVideoURL()) insertStandardized(inUse, *job->sourceVideoURL());
        if (job->sourceAudioURL()) insertStandardized(inUse, *job->sourceAudioURL());
        if (const auto& dcp = job->dcpPlan()) {
            insertStandardized(inUse, dcp->picture.url);
            for (const auto& [slot, url] : dcp->audioSlots) insertStandardized(inUse, url);
        }
    }
    return inUse;
}

}  // namespace tarvello

namespace tarvello {

// Describes what a start would produce without changing the workspace. Paired videos come first,
// then a reference video, then plain audio export. Without settings the first two still yield
// items, in the keepOriginal format, while the export branch yields none.
AppState::NameShiftPreviewSources AppState::nameShiftPreviewSources() const {
    NameShiftPreviewSources sources;
    if (outputLocation().mode() == OutputLocationMode::custom) sources.folder = outputLocation().customFolderURL();
    const std::shared_ptr<ProcessingSettings> settings = settingsRef().lock();
    const std::optional<VideoConversionPlan> videoPlan =
        settings ? settings->makeVideoConversionPlan() : std::optional<VideoConversionPlan>{};
    const auto& stacks = stackSum().stacks;
    auto hasStack = [&](const Path& audio) {
        const auto found = stacks.find(audio);
        return found != stacks.end() && !found->second.empty();
    };
    auto replaceItem = [&](const Path& video, const Path& audio, const std::optional<AudioConversionPlan>& plan) {
        NameShiftPreviewSources::Replace item;
        item.video = video;
        item.audio = audio;
        if (plan) item.format = plan->codec.kind == AudioConversionPlan::Codec::Kind::pcm ? AudioFormatOption::wav
                                                                                          : AudioFormatOption::m4a;
        else item.format = settings ? settings->audioFormat() : AudioFormatOption::keepOriginal;
        item.videoPlan = videoPlan;
        item.stackSum = hasStack(audio);
        if (plan && plan->loudness) item.loudness = plan->loudness->suffixToken;
        return item;
    };
    auto audioPlanFor = [&](const Path& picture) -> std::optional<AudioConversionPlan> {
        if (!settings) return std::nullopt;
        std::string extension = picture.extension().string();
        // extension() includes the dot: film.mov gives .mov and then mov, and a file without
        // extension passes an empty string.
        if (!extension.empty()) extension.erase(0, 1);
        return settings->makeAudioConversionPlan(extension);
    };
    auto pendingAudio = [&] {
        std::vector<Path> pending;
        for (const MediaFile& file : audioFiles())
            if (!processedAudioURLs().contains(file.url()) && !startreservierungen().contains(file.url()))
                pending.push_back(file.url());
        return pending;
    };

    if (!deduzEzuruVideos().empty()) {
        for (const MatchPair& pair : unprocessedDeduzEzuruPairs()) {
            auto item = replaceItem(pair.videoURL, pair.audioURL, audioPlanFor(pair.videoURL));
            const auto [automation, version] = versionAutomationOutputName(pair);
            item.versionAutomation = automation;
            item.audioVersion = version;
            item.oneToMany = oneToManyDeduzEzuruPairs().contains(pair);
            sources.items.push_back(std::move(item));
        }
    } else if (referenceVideo()) {
        const Path picture = referenceVideo()->url();
        const auto plan = audioPlanFor(picture);
        for (const Path& audio : pendingAudio()) sources.items.push_back(replaceItem(picture, audio, plan));
    } else if (settings) {
        if (const auto plan = settings->makeAudioConversionPlan()) {
            for (const Path& audio : pendingAudio()) {
                NameShiftPreviewSources::Export item{audio, *plan, std::nullopt};
                if (hasStack(audio)) item.stackAdditionals = stacks.at(audio);
                sources.items.push_back(std::move(item));
            }
        }
    }
    return sources;
}

}  // namespace tarvello
