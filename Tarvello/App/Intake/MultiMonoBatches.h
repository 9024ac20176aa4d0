#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QtCore/QUuid>

#include "Tarvello/Media/Multichannel/AudioKanalrolle.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"
#include "Tarvello/Media/Multichannel/MultiMonoAufbau.h"

namespace tarvello {

// One checked group of split mono files on its way to an interleaved file; its
// id is that of its preparation row.
struct MultiMonoPreparation {
    QUuid id;
    std::string basisname;
    Kanalbelegung belegung = Kanalbelegung::mono();
    std::vector<AudioKanalrolle> reihenfolge;
    std::map<AudioKanalrolle, std::filesystem::path> quellen;
    MultiMonoAufbau::Ziel ziel;

    // The sources in channel order; roles without a source are left out.
    std::vector<std::filesystem::path> quellenInReihenfolge() const;
};

// What the builds of one batch left: the assets, the messages of the failed
// builds and the sources of those builds, to be taken in one by one.
struct MultiMonoBatchResult {
    std::vector<MultiMonoAsset> assets;
    std::vector<std::string> fehlermeldungen;
    std::vector<std::filesystem::path> einzeln;
};

namespace MultiMonoBatches {

// The name every batch folder begins with.
inline constexpr const char* folderPrefix = "tarvello-multimono-";

// Removes a batch's target folder with what it holds, but only a real folder
// (not a link) named like a batch folder that sits directly in `temporaryRoot`,
// itself checked without following links. False when it was not removed.
bool removeBatchFolder(const std::filesystem::path& folder, const std::filesystem::path& temporaryRoot);
// The same against the application's temporary folder.
bool removeBatchFolder(const std::filesystem::path& folder);

}  // namespace MultiMonoBatches

}  // namespace tarvello
