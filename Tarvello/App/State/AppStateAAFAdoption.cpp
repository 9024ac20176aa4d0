// Stems of an imported AAF or OMF project taken into the workspace.
#include <QtCore/QLocale>
#include <QtCore/QPointer>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/MediaAdmission.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"

namespace tarvello {
namespace {

const Logger& adoptionLog() {
    static const Logger logger("processing");
    return logger;
}

// Roles other and unclassified share one key, so both appear under the same name; the return after
// the switch covers a value that is no listed enumerator.
std::string stemKey(AAFStemRole role) {
    switch (role) {
        case AAFStemRole::music: return "aaf.stem.music";
        case AAFStemRole::sounds: return "aaf.stem.sounds";
        case AAFStemRole::voice: return "aaf.stem.voice";
        case AAFStemRole::other:
        case AAFStemRole::unclassified: return "aaf.stem.other";
    }
    return "aaf.stem.other";
}

}  // namespace

// Rethrows the stored exception to learn its type, so the pointer must not be null. Handlers are
// tried from top to bottom, so an import error yields its diagnostic text.
std::string AppState::aafLogDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AAFImportError& importError) {
        return importError.diagnosticDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string AppState::aafStemListText(const std::vector<std::pair<AAFStemRole, Path>>& stems) {
    QStringList names;
    for (const auto& [role, url] : stems) names << QString::fromStdString(localized(stemKey(role)));
    return QLocale().createSeparatedList(names).toStdString();
}

// The checks that can reject the import sit inside the try block, which either completes the
// adoption or deletes the files it has moved, ends the row and reports the error. The code after
// the block relies on at least one adopted stem.
void AppState::adoptAAFImport(AAFImportResult& result, const QUuid& rowID) {
    // Searches anew at each call and returns a copy, so a found row stays usable after the list
    // changes, but a call after endRow finds nothing.
    const auto row = [&]() -> std::optional<AAFVorbereitung> {
        for (const auto& candidate : aafVorbereitungen())
            if (candidate.id == rowID) return candidate;
        return std::nullopt;
    };
    const auto endRow = [&] {
        aafWorkDirectories.erase(rowID);
        AAFImportEngine::removeWorkDirectory(result.workDirectory);
        removeAAFVorbereitung(rowID);
    };
    std::vector<Path> moved;
    std::vector<std::pair<AAFStemRole, Path>> adopted;
    try {
        if (result.stems.empty()) throw AAFImportError::structuralFailure("import produced no stems");
        const auto source = row();
        for (const auto& [role, url] : result.stems) {
            const Path newURL = collectAudioListWorkFiles(url, url.stem().string());
            // Recorded before the next call that can throw, so the rollback also knows this file.
            moved.push_back(newURL);
            if (source) ProjektHerkunft::registrieren(newURL, source->quelle);
            adopted.emplace_back(role, newURL);
        }
        // Works on a copy: a rejected stack leaves the live store as it was, and the result is
        // published only by the set call at the end of the block.
        StackSumStore stacks = stackSum();
        if (adopted.size() > 1) {
            std::vector<Path> tracks;
            // The first stem is the main entry and the rest become tracks: with stems A, B and C,
            // the tracks are B and C. A single stem needs no stack.
            for (std::size_t i = 1; i < adopted.size(); ++i) tracks.push_back(adopted[i].second);
            if (stacks.add(tracks, {adopted.front().second}) != StackSumStore::AddResult::success)
                throw AAFImportError::structuralFailure("prepared project stack adoption rejected");
        }
        if (result.preparedProject) {
            const AAFPreparedProjectReference reference = result.preparedProject->adopt();
            // Each stem's new path points to the same project reference plus its own role as text;
            // aafExportProject and aafStemRolesInWorkspace read these bindings later.
            preparedAAFProjects.modify([&](auto& bindings) {
                for (const auto& [role, url] : adopted)
                    bindings[url] = AAFPreparedStemBinding{reference, std::string(rawValue(role))};
            });
        }
        stackSum.set(std::move(stacks));
    } catch (...) {
        const auto error = std::current_exception();
        // If the third of four moves throws, only the first two paths are listed here and removed.
        for (const auto& url : moved) removeIfInAudioListWorkFolder(url);
        endRow();
        const std::string first = result.stems.empty() ? "" : result.stems.front().second.filename().string();
        errorMessage.set(QString::fromStdString(localizedFormat("aaf.error.importFailed", {first, describeError(error)})));
        adoptionLog().error("AAF-Übernahme fehlgeschlagen: " + logPrivate(aafLogDescription(error)));
        return;
    }

    const Path main = adopted.front().second;
    const std::string baseName = result.stems.front().second.stem().string();
    MediaFile placeholder(makeUUIDString(), main, MediaKind::audio, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, nullptr, true, std::nullopt, std::nullopt, std::nullopt);
    audioFiles.modify([&](auto& files) { files.push_back(placeholder); });
    audioFileIndexStale = true;
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {main});
    // The lambda captures nothing and takes all it needs as by-value parameters, which live in the
    // coroutine frame; captures would die with the temporary lambda at the first suspension.
    [](QPointer<AppState> owner, QUuid session, MediaFile placeholder, TaskHandlePtr task) -> QCoro::Task<> {
        SessionTaskEnd end{task};
        auto inspecting = AsyncBridge::inBackground([url = placeholder.url(), stop = task->stopToken()] {
            return MediaInspector::inspect(url, MediaKind::audio, stop);
        });
        MediaFile inspected = co_await inspecting;
        // While the inspection ran, the owner may have been destroyed, which nulls the QPointer,
        // or moved to another session; the result is then dropped.
        if (!owner || owner->sessionID() != session || task->isCancelled()) co_return;
        owner->audioFiles.modify([&](auto& files) {
            for (auto& file : files)
                if (file.id() == placeholder.id()) {
                    file = inspected;
                    owner->audioFileIndexStale = true;
                }
        });
        owner->scheduleDeduzEzuruResolve();
    }(QPointer<AppState>(this), sessionID(), placeholder, task);

    std::string roles;
    for (const auto& [role, url] : adopted) roles += (roles.empty() ? "" : ", ") + std::string(rawValue(role));
    adoptionLog().info("AAF/OMF-Import: " + roles);
    for (const auto& line : result.diagnostics.reportLines()) adoptionLog().info("AAF-Diagnose: " + logPrivate(line));
    // Must be read before endRow, which removes the row that holds the source path.
    const auto source = row();
    std::string format = "AAF";
    if (source) {
        std::string extension = source->quelle.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (extension == ".omf" || extension == ".omfi") format = "OMF";
    }
    endRow();
    const std::string project = result.diagnostics.compositionName.value_or(baseName);
    if (result.diagnostics.contentLossCount >= 1)
        showNotice(QString::fromStdString(localizedFormat("aaf.notice.stemsAddedWithLoss", {format, project})));
    else
        showNotice(QString::fromStdString(
            localizedFormat("aaf.notice.stemsAdded", {format, project, aafStemListText(adopted)})));
}

}  // namespace tarvello
