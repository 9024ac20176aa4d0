/*
 * Swaps an audio row for the stack that a finished job made from it. The adopting method first
 * tests whether the row is still listed and whether its merged stack would be accepted, then
 * prepares the files, and only then changes the state through one undoable call. A refusal before
 * that call leaves the row alone, but removes the job's tile and discards its workspace. The
 * notice texts and the joined stem names come from the two helpers placed before it.
 */
#include <memory>

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

namespace tarvello {

namespace {

// Built on the first call and shared afterwards; the language makes this initialisation
// thread-safe.
const Logger& adoptionLog() {
    static const Logger log("processing");
    return log;
}

const char* addResultCaseName(StackSumStore::AddResult result) {
    using R = StackSumStore::AddResult;
    switch (result) {
    case R::success: return "success";
    case R::nested: return "nested";
    case R::duplicate: return "duplicate";
    case R::capacityExceeded: return "capacityExceeded";
    case R::noop: return "noop";
    case R::targetLocked: return "targetLocked";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new enumerator lacks a case.
    return "noop";
}

// A stem that does not exist yet, for checking a stack against the store's rules.
AppState::Path checkPlaceholder() {
    // A fresh UUID per call keeps several placeholders in one check distinct from each other and
    // from real tracks. Only a path is built; no file is created.
    return AppState::Path("/DudarEzeduValidation") /
           (QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".wav");
}

// Accepts a null pointer, since a job may come without a workspace. The caller's pointer is not
// reset.
void discardWorkspace(const std::shared_ptr<DudarEzeduWorkspace>& workspace) {
    if (!workspace) return;
    workspace->purgePartialFiles();
    workspace->discard();
}

}  // namespace

// An empty result means there is no specific error text, not that the call succeeded: noop gives
// one too. Callers that treat noop as a failure need their own fallback text.
std::optional<std::string> AppState::stackAddResultMessage(StackSumStore::AddResult result) {
    using R = StackSumStore::AddResult;
    switch (result) {
    case R::success:
    case R::noop: return std::nullopt;
    case R::nested: return localized("stackSum.error.nested");
    case R::duplicate: return localized("stackSum.error.duplicate");
    case R::capacityExceeded:
        return localizedFormat("stackSum.error.capacity", {static_cast<std::int64_t>(StackSumStore::capacity)});
    case R::targetLocked: return localized("stackSum.video.error.targetLocked");
    }
    return std::nullopt;
}

// Joins the localized names in the given order by the current language's rules. In US English
// three names become "A, B, and C"; the fallback gives "A, B, C".
std::string AppState::dudarEzeduStemList(const std::vector<DudarEzeduStemKind>& kinds) {
    std::vector<icu::UnicodeString> names;
    for (const auto& kind : kinds) names.push_back(icu::UnicodeString::fromUTF8(localizedName(kind)));
    // ICU needs this set to success beforehand and does nothing when it already holds a failure.
    // The same variable passes through creation and formatting, so the check after formatting
    // covers both.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(currentLanguage().c_str());
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    icu::UnicodeString joined;
    if (formatter && U_SUCCESS(status))
        formatter->format(names.data(), static_cast<int32_t>(names.size()), joined, status);
    std::string text;
    // toUTF8String appends to its argument. The fallback loop relies on that too, and text is
    // still empty when it starts.
    if (formatter && U_SUCCESS(status)) return joined.toUTF8String(text);
    // Without the locale's patterns the names still all appear.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        names[i].toUTF8String(text);
    }
    return text;
}

// Runs when a job has finished. The order matters: what can refuse or throw comes before
// performUndoable, so a failure needs no rollback of lists, selection or stacks.
void AppState::adoptDudarEzedu(const DudarEzeduJobResult& result, const DudarEzeduJobDescriptor& descriptor,
                               const std::shared_ptr<DudarEzeduWorkspace>& workspace) {
    const Path& source = descriptor.sourceURL;
    const std::string name = source.filename().string();
    auto refuse = [&] {
        removeDudarEzeduTile(descriptor);
        discardWorkspace(workspace);
    };
    const auto& files = audioFiles();
    if (std::none_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == source; })) {
        // The row left the list while the job ran.
        refuse();
        return;
    }
    // The trial is needed only when the row already carries tracks that must be merged with the
    // new stems.
    if (auto stack = stackSum().stacks.find(source); stack != stackSum().stacks.end() && !stack->second.empty()) {
        // The new stack on a copy first: what the store refuses leaves the row as it is.
        StackSumStore copy = stackSum();
        // The old stack leaves the copy before its tracks are added again, in the same order as
        // applyPreparedDudarEzeduStack does it on the real store.
        const std::vector<Path> existing = copy.removeStack(source);
        std::vector<Path> tracks;
        // Starts at 1 because one stem counts as the main track. With 4 stems and 2 existing
        // tracks, the trial adds 3 + 2 = 5 tracks under one placeholder.
        for (std::size_t i = 1; i < result.stems.size(); ++i) tracks.push_back(checkPlaceholder());
        tracks.insert(tracks.end(), existing.begin(), existing.end());
        const auto checked = copy.add(tracks, {checkPlaceholder()});
        // noop counts as a refusal here. It has no message of its own, so the general failure text
        // is shown.
        if (checked != StackSumStore::AddResult::success) {
            refuse();
            const auto message = stackAddResultMessage(checked);
            showNotice(QString::fromStdString(message ? *message : localizedFormat("dudarEzedu.notice.failed", {name})));
            return;
        }
    }
    DudarEzeduStackSumBuilder::PreparedStack prepared;
    try {
        // Works before any list or store is changed, so a thrown std::exception only needs the
        // tile and workspace cleaned up.
        prepared = DudarEzeduStackSumBuilder::prepareStack(result);
    } catch (const std::exception& error) {
        refuse();
        adoptionLog().error(std::string("Dudar Ezedu Übernahme fehlgeschlagen: ") + error.what());
        showNotice(QString::fromStdString(localizedFormat("dudarEzedu.notice.failed", {name})));
        return;
    }
    if (workspace) {
        // The stems now live in the audio-list work folder; the job folder goes.
        workspace->setKeep(true);
        workspace->discard();
    }
    // Rows, selection, focus and stacks change inside this one call. The tile and the notice are
    // handled outside it.
    performUndoable([&] { applyPreparedDudarEzeduStack(prepared, descriptor); });
    removeDudarEzeduTile(descriptor);
    for (const auto& line : result.diagnostics) adoptionLog().info("Dudar Ezedu: " + line);
    std::vector<DudarEzeduStemKind> kinds;
    for (const auto& stem : result.stems) kinds.push_back(stem.kind);
    showNotice(QString::fromStdString(localizedFormat("dudarEzedu.notice.done", {name, dudarEzeduStemList(kinds)})));
}

// Expects the source row to be listed, which adoptDudarEzedu has checked. Whatever hangs on the
// old path is read or taken out first, then attached to the new main track.
void AppState::applyPreparedDudarEzeduStack(const DudarEzeduStackSumBuilder::PreparedStack& prepared,
                                            const DudarEzeduJobDescriptor& descriptor) {
    const Path& source = descriptor.sourceURL;
    const auto& files = audioFiles();
    const auto first = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == source; });
    // Kept as an index because the erase below invalidates the iterator. In [A, S, B] the source S
    // gives 1; after the erase, inserting at 1 yields [A, N, B].
    const auto position = static_cast<std::size_t>(first - files.begin());
    // Must be read before the selection is edited, since it also decides whether the new row gets
    // selected.
    const bool wasSelected = selectedAudioURLs().contains(source);
    audioFiles.modify([&](std::vector<MediaFile>& list) {
        std::erase_if(list, [&](const MediaFile& f) { return f.url() == source; });
    });
    audioFileIndexStale = true;
    if (wasSelected) selectedAudioURLs.modify([&](PathSet& urls) { urls.erase(source); });
    if (std::any_of(selectedAdditionalTracks().begin(), selectedAdditionalTracks().end(),
                    [&](const AdditionalTrackRef& ref) { return ref.mainTrack == source; }))
        selectedAdditionalTracks.modify([&](std::set<AdditionalTrackRef>& refs) {
            std::erase_if(refs, [&](const AdditionalTrackRef& ref) { return ref.mainTrack == source; });
        });
    std::vector<Path> oldTracks;
    // The removed tracks are kept and join the new stack further down.
    stackSum.modify([&](StackSumStore& store) { oldTracks = store.removeStack(source); });
    std::optional<DudarEzeduStackRecord> oldRecord;
    // extract gives an empty node when the source has no record. Otherwise the record is moved
    // out, and its stem kinds are still needed below.
    if (auto node = dudarEzeduStacks.extract(source)) oldRecord = std::move(node.mapped());

    const MediaFile entry = loadingPlaceholder(prepared.mainTrackURL, MediaKind::audio);
    audioFiles.modify([&](std::vector<MediaFile>& list) {
        // The bound keeps the iterator inside the list. For a source in last place, [A, B, S],
        // position 2 equals the shortened size and the entry is appended.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), entry);
    });
    // Set after the second change as well, so a rebuild between the two could not hide the
    // insertion.
    audioFileIndexStale = true;
    if (wasSelected) selectedAudioURLs.modify([&](PathSet& urls) { urls.insert(prepared.mainTrackURL); });
    // The focus and anchor follow the row they named.
    if (focusedAudioEntry() == AudioEntryIdentity::main(source))
        focusedAudioEntry.set(AudioEntryIdentity::main(prepared.mainTrackURL));
    if (audioEntryAnchor() == AudioEntryIdentity::main(source))
        audioEntryAnchor.set(AudioEntryIdentity::main(prepared.mainTrackURL));

    std::vector<Path> tracks = prepared.additionalTrackURLs;
    // New stems come before the older tracks, as in the trial.
    tracks.insert(tracks.end(), oldTracks.begin(), oldTracks.end());
    if (!tracks.empty()) {
        StackSumStore::AddResult added = StackSumStore::AddResult::noop;
        stackSum.modify([&](StackSumStore& store) { added = store.add(tracks, {prepared.mainTrackURL}); });
        // A refusal is logged and the swap goes on, because the row has already been replaced.
        if (added != StackSumStore::AddResult::success)
            adoptionLog().error(std::string("Dudar Ezedu Stack unerwartet abgelehnt: ") + addResultCaseName(added));
    }
    DudarEzeduStackRecord record = prepared.record;
    const auto stack = stackSum().stacks.find(prepared.mainTrackURL);
    // Read back from the store instead of copied from tracks, so the record lists what was really
    // accepted. Without a stack the list is empty.
    record.additionalTrackURLs = stack == stackSum().stacks.end() ? std::vector<Path>{} : stack->second;
    // Older tracks keep their known stem kind under the new main track. Tracks without a recorded
    // kind get no entry.
    if (oldRecord)
        for (const Path& track : oldTracks)
            if (auto kind = oldRecord->stemKinds.find(track); kind != oldRecord->stemKinds.end())
                record.stemKinds[track] = kind->second;
    dudarEzeduStacks.insert_or_assign(prepared.mainTrackURL, std::move(record));
    // Comes last, when the placeholder row is already in the list.
    startAudioLoad(entry, prepared.mainTrackURL);
}

}  // namespace tarvello
