/*
 * Turns a finished separation job into a PreparedStack: one main track, the other stems in display
 * order, and a record describing them. The main stem is chosen first, then one stem per remaining
 * kind, and the chosen files go through collectAudioListWorkFiles in that order. The paths it
 * returns fill both the stack and its record. When collecting a file fails, the files already
 * collected are removed and the failure is rethrown as a finalizationFailed error.
 */
#include <algorithm>

#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduStackRecord.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"

namespace tarvello::DudarEzeduStackSumBuilder {

namespace {

DudarEzeduError adoptionFailed(std::string text) {
    return DudarEzeduError::withText(DudarEzeduError::Case::finalizationFailed, std::move(text));
}

void removeMoved(const std::vector<std::filesystem::path>& moved) {
    for (const auto& file : moved) removeIfInAudioListWorkFolder(file);
}

}  // namespace

PreparedStack prepareStack(const DudarEzeduJobResult& result) {
    if (result.stems.empty()) throw adoptionFailed("kein Stem zum Übernehmen");
    // The first stem of the requested main kind wins. Without one, the first stem of the result
    // stands in, so main.kind can differ from result.mainTrackKind and is what the record stores.
    const auto byMain = std::find_if(result.stems.begin(), result.stems.end(),
                                     [&](const DudarEzeduProducedStem& s) { return s.kind == result.mainTrackKind; });
    const DudarEzeduProducedStem& main = byMain != result.stems.end() ? *byMain : result.stems.front();

    std::vector<DudarEzeduStemKind> others;
    // Takes each kind besides the main one once, so duplicates drop out: vocals, drums, drums with
    // vocals as main leaves just drums, and the first drums stem is the one collected below.
    for (const auto& stem : result.stems)
        if (stem.kind != main.kind && std::find(others.begin(), others.end(), stem.kind) == others.end())
            others.push_back(stem.kind);
    std::sort(others.begin(), others.end(), DudarEzeduStemDescriptor::displayOrder);
    std::vector<const DudarEzeduProducedStem*> ordered{&main};
    for (const auto& kind : others)
        ordered.push_back(&*std::find_if(result.stems.begin(), result.stems.end(),
                                         [&](const DudarEzeduProducedStem& s) { return s.kind == kind; }));

    PreparedStack prepared;
    std::vector<std::filesystem::path> moved;
    for (const auto* stem : ordered) {
        std::filesystem::path now;
        try {
            now = collectAudioListWorkFiles(stem->url, stem->url.stem().string());
        } catch (const std::exception& e) {
            removeMoved(moved);
            const auto* localized = dynamic_cast<const LocalizedError*>(&e);
            throw adoptionFailed(localized ? localized->localizedDescription() : e.what());
        }
        moved.push_back(now);
        prepared.record.stemKinds[now] = stem->kind;
        if (stem->kind == main.kind && prepared.mainTrackURL.empty())
            prepared.mainTrackURL = now;
        else
            prepared.additionalTrackURLs.push_back(now);
    }
    if (prepared.mainTrackURL.empty()) {
        removeMoved(moved);
        throw adoptionFailed("Hauptspur fehlt nach der Übernahme");
    }
    prepared.record.mainTrackURL = prepared.mainTrackURL;
    prepared.record.additionalTrackURLs = prepared.additionalTrackURLs;
    prepared.record.originalSourceURL = result.sourceURL;
    prepared.record.mainTrackKind = main.kind;
    prepared.record.provenance = result.provenance;
    return prepared;
}

}  // namespace tarvello::DudarEzeduStackSumBuilder
