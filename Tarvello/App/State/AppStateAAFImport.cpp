/*
 * Runs AAF and OMF imports for the session: startAAFImport creates a work folder and a row, runs
 * the engine on a worker pool and posts the ending back to the main thread. There a failure either
 * raises a request for missing media or sets an error message, a success in the same session is
 * adopted as an undoable step, and a late result is discarded. The row list and aafWorkDirectories
 * share the import's id, so whoever ends an import has to clear both. Cancelling leaves the folder
 * on disk to the running task, if there is one.
 */
#include <algorithm>
#include <memory>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/CustodyRecords.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"

namespace tarvello {
namespace {

const Logger& aafImportLog() {
    static const Logger log("processing");
    return log;
}

QString aafImportText(std::string_view key, const std::vector<FormatArgument>& arguments) {
    return QString::fromStdString(localizedFormat(key, arguments));
}

// A cancelled import can surface in two ways, as a general cancellation or as a render error with
// the cancelled case; both must be recognised, or the user would get an error message for a stop
// they asked for.
bool isImportCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const AAFStemRenderError& render) {
        return render.failureCase() == AAFStemRenderError::Case::cancelled;
    } catch (...) {
    }
    return false;
}

// The reason a reader tool gave on its last log line ("tool: reason"), if any.
std::string readerReason(const std::string& diagnostics) {
    // Trailing breaks and spaces go first; otherwise the search for the last line would stop at
    // the final newline and leave nothing. Example: "start\ntarvello-x: no header\n" becomes
    // "tarvello-x: no header" and then "no header".
    std::string_view text = diagnostics;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (const auto line = text.rfind('\n'); line != std::string_view::npos) text.remove_prefix(line + 1);
    // The prefix test keeps a reason with a colon of its own whole when the line does not begin
    // with a tool name.
    if (text.starts_with("tarvello-")) {
        const auto colon = text.find(": ");
        if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
    }
    return std::string(text);
}

// What the alert says of an error; a reader that ended badly names its status
// and the reason it gave.
std::string importErrorText(const std::exception_ptr& error) {
    // The reader error is caught first so that its exit status and reason can be added to the
    // text. An exception that fits no handler gives an empty text.
    try {
        std::rethrow_exception(error);
    } catch (const AAFWorkerClientError& reader) {
        std::string text = reader.localizedDescription();
        if (reader.errorCase() == AAFWorkerClientError::Case::nonZeroExit) {
            text += " " + localizedFormat("aaf.error.readerStatus", {std::int64_t(reader.status())});
            if (const std::string reason = readerReason(reader.text()); !reason.empty())
                text += " " + localizedFormat("aaf.error.readerReason", {reason});
        }
        return text;
    } catch (const LocalizedError& localizedError) {
        return localizedError.localizedDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return {};
}

std::string aafStemKey(AAFStemRole role) {
    switch (role) {
        case AAFStemRole::music: return "aaf.stem.music";
        case AAFStemRole::sounds: return "aaf.stem.sounds";
        case AAFStemRole::voice: return "aaf.stem.voice";
        case AAFStemRole::other:
        case AAFStemRole::unclassified: return "aaf.stem.other";
    }
    return "aaf.stem.other";
}

// Removes the entry and hands the folder to the caller, who then decides about deletion. A second
// call for the same id gets nullopt. The path is copied before erase, which invalidates the
// iterator.
std::optional<std::filesystem::path> takeWorkDirectory(std::map<QUuid, std::filesystem::path>& folders,
                                                      const QUuid& id) {
    const auto it = folders.find(id);
    if (it == folders.end()) return std::nullopt;
    std::filesystem::path folder = it->second;
    folders.erase(it);
    return folder;
}

// What an import's task hands to the main thread.
struct AAFImportEnding {
    // The worker fills exactly one of the two: result if the engine returns, failure if it throws.
    std::optional<AAFImportResult> result;
    std::exception_ptr failure;
};

}  // namespace

// Gives the detailed text for the log, while importErrorText words the same error for the user.
// The pointer must not be null, since rethrowing a null one is undefined.
std::string AppState::aafLogDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AAFImportError& importError) {
        return importError.diagnosticDescription();
    } catch (const AAFWorkerClientError& reader) {
        return reader.detailText();
    } catch (const AAFStemRenderError& render) {
        return render.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return "unknown error";
}

QString AppState::aafStemListText(const std::vector<std::pair<AAFStemRole, Path>>& stems) {
    QStringList names;
    for (const auto& [role, url] : stems) names << QString::fromStdString(localized(aafStemKey(role)));
    return QLocale().createSeparatedList(names);
}

void AppState::startAAFImport(const Path& url, const std::optional<Path>& mediaSearchFolder) {
    // A source that already has a row is ignored, so one file cannot be prepared twice at the same
    // time.
    if (std::any_of(aafVorbereitungen().begin(), aafVorbereitungen().end(),
                    [&](const AAFVorbereitung& row) { return row.quelle == url; }))
        return;
    Path work;
    try {
        work = AAFImportEngine::makeWorkDirectory();
    } catch (...) {
        errorMessage.set(aafImportText("aaf.error.importFailed",
                                       {url.filename().string(), importErrorText(std::current_exception())}));
        return;
    }
    const AAFVorbereitung row{QUuid::createUuid(), url, url.stem().string(), AAFImportPhase::opening, 0};
    addAAFVorbereitung(row);
    aafWorkDirectories[row.id] = work;
    const QUuid session = sessionID();
    const QUuid id = row.id;
    auto task = std::make_shared<TaskHandle>();
    QPointer<AppState> weak(this);
    const std::stop_token stop = task->stopToken();

    // Each report hops to the main thread on its own; late ones find another session.
    auto progress = [weak, session, id](AAFImportPhase phase, double fraction) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, session, id, phase, fraction] {
                if (weak && weak->sessionID() == session) weak->setAAFVorbereitungFortschritt(id, phase, fraction);
            },
            Qt::QueuedConnection);
    };
    // The worker gets copies only and never touches the AppState from its own thread; weak is read
    // in the functions posted to the main thread.
    WorkPools::imports().start([weak, session, id, url, work, mediaSearchFolder, stop, task, progress] {
        auto ending = std::make_shared<AAFImportEnding>();
        try {
            ending->result = AAFImportEngine::run(url, work, mediaSearchFolder, progress, stop);
        } catch (...) {
            ending->failure = std::current_exception();
            AAFImportEngine::removeWorkDirectory(work);
        }
        // The task is the context object of the queued call. Qt drops calls whose context is
        // destroyed, so the function's own copy of task keeps it alive until the call has run.
        TaskHandle* context = task.get();
        QMetaObject::invokeMethod(
            context,
            [weak, session, id, url, work, task, ending] {
                // The destructor finishes the task on each return below, and also if adoption
                // throws.
                struct Finish {
                    const TaskHandlePtr& task;
                    ~Finish() { task->finish(); }
                } finish{task};
                if (!weak) {
                    AAFImportEngine::removeWorkDirectory(work);
                    return;
                }
                AppState& state = *weak;
                if (ending->failure) {
                    // Row and folder entry go before the session check, so they cannot be left
                    // behind when the session has changed; the error itself is shown only in the
                    // session that started the import.
                    state.removeAAFVorbereitung(id);
                    takeWorkDirectory(state.aafWorkDirectories, id);
                    // Again, now that the worker is done: a tool that was still dying
                    // while the worker removed it may have kept a file in it.
                    AAFImportEngine::removeWorkDirectory(work);
                    if (isImportCancellation(ending->failure)) return;
                    if (state.sessionID() == session) state.handleAAFImportFailure(ending->failure, url);
                    return;
                }
                // The task can be cancelled after the engine has finished but before this runs, so
                // success alone is not enough to adopt.
                if (state.sessionID() == session && !task->isCancelled()) {
                    state.performUndoable([&] { state.adoptAAFImport(*ending->result, id); });
                    return;
                }
                // A late result: its pending project goes with it.
                AAFImportEngine::removeWorkDirectory(work);
                state.removeAAFVorbereitung(id);
                if (const auto folder = takeWorkDirectory(state.aafWorkDirectories, id))
                    AAFImportEngine::removeWorkDirectory(*folder);
            },
            Qt::QueuedConnection);
    });
    registerSessionTask(task, PathSet{url});
}

void AppState::cancelAAFImport(const QUuid& id) {
    const auto& rows = aafVorbereitungen();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const AAFVorbereitung& r) { return r.id == id; });
    if (row == rows.end()) return;
    // Comes before the row is removed, because row points into the list and its path is needed
    // here.
    const bool cancelled = cancelSessionTasks(PathSet{row->quelle});
    removeAAFVorbereitung(id);
    const auto folder = takeWorkDirectory(aafWorkDirectories, id);
    // A cancelled task removes its own folder as it ends.
    if (!cancelled && folder) AAFImportEngine::removeWorkDirectory(*folder);
}

void AppState::resetAAFImports() {
    std::set<QUuid> withTask;
    // Walks a copy, so the list may change while tasks are being cancelled. Ids whose task was
    // cancelled are noted, and the loop below leaves their folders to those tasks.
    for (const auto& row : std::vector<AAFVorbereitung>(aafVorbereitungen()))
        if (cancelSessionTasks(PathSet{row.quelle})) withTask.insert(row.id);
    for (const auto& [id, folder] : aafWorkDirectories)
        if (!withTask.contains(id)) AAFImportEngine::removeWorkDirectory(folder);
    aafWorkDirectories.clear();
    removeAllAAFVorbereitungen();
    wartendeAAFRelinkAnfragen.clear();
    aafRelinkAnfrage.set(std::nullopt);
}

void AppState::handleAAFImportFailure(const std::exception_ptr& error, const Path& quelle) {
    try {
        std::rethrow_exception(error);
    } catch (const AAFImportError& importError) {
        // Missing external media is the one case that turns into a request and not an error
        // message; other import errors leave the try block and reach the message at the end.
        if (importError.failureCase() == AAFImportError::Case::externalMediaMissing) {
            AAFRelinkAnfrage anfrage{QUuid::createUuid(), quelle, importError.texts(), importError.unusedMedia()};
            // One request is current at a time. For the same source it is replaced as long as its
            // dialog is not open; otherwise the new one waits. Example: with A shown, failures of
            // B, C and B again leave C, B waiting.
            if (!aafRelinkAnfrage()) {
                aafRelinkAnfrage.set(anfrage);
            } else if (aafRelinkAnfrage()->quelle == quelle && !relinkDialogOffen) {
                aafRelinkAnfrage.set(anfrage);
            } else {
                std::erase_if(wartendeAAFRelinkAnfragen, [&](const AAFRelinkAnfrage& r) { return r.quelle == quelle; });
                wartendeAAFRelinkAnfragen.push_back(anfrage);
            }
            aafImportLog().info("AAF-Relink angefragt: " + std::to_string(anfrage.fehlendeDateien.size()) +
                                " fehlende Mediendatei(en), " + logPrivate(quelle.filename().string()));
            return;
        }
    } catch (...) {
    }
    errorMessage.set(aafImportText("aaf.error.importFailed", {quelle.filename().string(), importErrorText(error)}));
    aafImportLog().error("AAF-Import fehlgeschlagen: " + logPrivate(aafLogDescription(error)));
}

void AppState::adoptAAFImport(const AAFImportResult& result, const QUuid& rowID) {
    std::vector<Path> moved;
    std::optional<Path> quelle;
    // The path stays empty if the row is already gone; then no origin is recorded and the format
    // name falls back to AAF.
    for (const auto& row : aafVorbereitungen())
        if (row.id == rowID) quelle = row.quelle;
    auto finishRow = [&] {
        takeWorkDirectory(aafWorkDirectories, rowID);
        AAFImportEngine::removeWorkDirectory(result.workDirectory);
        removeAAFVorbereitung(rowID);
    };
    try {
        if (result.stems.empty()) throw AAFImportError::structuralFailure("import produced no stems");
        std::vector<std::pair<AAFStemRole, Path>> adopted;
        for (const auto& [role, url] : result.stems) {
            const Path now = collectAudioListWorkFiles(url, url.stem().string());
            moved.push_back(now);
            if (quelle) ProjektHerkunft::registrieren(now, *quelle);
            adopted.emplace_back(role, now);
        }
        const Path mainEntry = adopted.front().second;
        const std::string baseName = result.stems.front().second.stem().string();
        // The stack is built on a copy and set only after the add was accepted and the project
        // adopted, so a rejection leaves the visible stacks alone.
        StackSumStore stacks = stackSum();
        if (adopted.size() > 1) {
            std::vector<Path> tracks;
            for (std::size_t i = 1; i < adopted.size(); ++i) tracks.push_back(adopted[i].second);
            if (stacks.add(tracks, {mainEntry}) != StackSumStore::AddResult::success)
                throw AAFImportError::structuralFailure("prepared project stack adoption rejected");
        }
        if (result.preparedProject) {
            const AAFPreparedProjectReference reference = result.preparedProject->adopt();
            preparedAAFProjects.modify([&](auto& bindings) {
                for (const auto& [role, url] : adopted)
                    bindings[url] = AAFPreparedStemBinding{reference, std::string(rawValue(role))};
            });
        }
        stackSum.set(std::move(stacks));
        // Only the main entry joins the audio list here; the other stems are held as tracks in the
        // stack.
        appendAudioFile(mainEntry);

        std::string roles;
        for (const auto& [role, url] : adopted) roles += (roles.empty() ? "" : ", ") + std::string(rawValue(role));
        aafImportLog().info("AAF/OMF-Import: " + roles);
        for (const auto& line : result.diagnostics.reportLines()) aafImportLog().info("AAF-Diagnose: " + logPrivate(line));

        const std::string extension = ascii::lowercased(quelle ? quelle->extension().string() : "");
        // The extension was lowercased first, so .OMF and .omfi both count as OMF.
        const std::string format = extension == ".omf" || extension == ".omfi" ? "OMF" : "AAF";
        finishRow();
        const std::string project = result.diagnostics.compositionName.value_or(baseName);
        if (result.diagnostics.contentLossCount >= 1)
            showNotice(aafImportText("aaf.notice.stemsAddedWithLoss", {format, project}));
        else
            showNotice(aafImportText("aaf.notice.stemsAdded", {format, project, aafStemListText(adopted).toStdString()}));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Undoes the moves made so far, which may be fewer than the number of stems if a move
        // itself failed.
        for (const auto& file : moved) removeIfInAudioListWorkFolder(file);
        finishRow();
        errorMessage.set(aafImportText(
            "aaf.error.importFailed",
            {result.stems.empty() ? std::string() : result.stems.front().second.filename().string(), importErrorText(error)}));
        aafImportLog().error("AAF-Übernahme fehlgeschlagen: " + logPrivate(aafLogDescription(error)));
    }
}

}  // namespace tarvello
