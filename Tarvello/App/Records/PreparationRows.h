#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QUuid>

#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/App/Records/ProgressBox.h"
#include "Tarvello/Media/Multichannel/MultiMonoAufbau.h"

namespace tarvello {

// A group of split mono files being interleaved into one file.
struct MultiMonoVorbereitung {
    QUuid id;
    QUuid batchID;
    std::string basisname;
    std::string formatName;  // "7.1" for eight channels, else "5.1"
    std::int64_t kanalzahl = 0;
    std::vector<std::filesystem::path> quellen;  // in the layout's channel order
    MultiMonoAufbau::Ziel ziel;
    double fortschritt = 0;  // reports go to the row's box, not here

    static std::string formatNameFor(std::int64_t kanalzahl) { return kanalzahl == 8 ? "7.1" : "5.1"; }
    friend bool operator==(const MultiMonoVorbereitung& a, const MultiMonoVorbereitung& b) {
        return a.id == b.id && a.batchID == b.batchID && a.basisname == b.basisname && a.formatName == b.formatName &&
               a.kanalzahl == b.kanalzahl && a.quellen == b.quellen && a.ziel.ordner == b.ziel.ordner &&
               a.ziel.datei == b.ziel.datei && a.fortschritt == b.fortschritt;
    }
};

// An AAF or OMF import in progress, as far as its row needs it.
struct AAFVorbereitung {
    QUuid id;
    std::filesystem::path quelle;
    std::string basisname;
    AAFImportPhase phase = AAFImportPhase::opening;
    double fortschritt = 0;
    friend bool operator==(const AAFVorbereitung&, const AAFVorbereitung&) = default;
};

struct AAFRelinkAnfrage {
    QUuid id;
    std::filesystem::path quelle;
    std::vector<std::string> fehlendeDateien;
    // Files found under those names that the import could not use, and why.
    std::vector<AAFUnusedMedium> ungenutzteFunde{};
    friend bool operator==(const AAFRelinkAnfrage&, const AAFRelinkAnfrage&) = default;
};

// Where a stem separation tile stands, as far as counting running work asks.
enum class DudarEzeduTilePhase { queued, running, cancelling, finished, failed, cancelled };

using ProgressBoxes = std::map<QUuid, std::shared_ptr<ProgressBox>>;

// The rows' progress rules over the lists the state holds. Main thread.
namespace PreparationRows {

// The row's box; made (with no fraction) when missing, after dropping the boxes
// of rows that are gone.
std::shared_ptr<ProgressBox> progressBox(ProgressBoxes& boxes, const std::vector<AAFVorbereitung>& aafRows,
                                         const std::vector<MultiMonoVorbereitung>& multiMonoRows, const QUuid& id);

// Within a phase progress only moves forward, by 0.01 or onto 1, in the box; a
// new phase always applies and is written into the row. True when `aafRows`
// changed (a new phase), so the list notifies only then.
bool setAAFFortschritt(std::vector<AAFVorbereitung>& aafRows,
                       const std::vector<MultiMonoVorbereitung>& multiMonoRows, ProgressBoxes& boxes,
                       const QUuid& id, AAFImportPhase phase, double fraction);

// Applies to the box only from 0.01 on, in steps of 0.01 or onto 1.
void setMultiMonoFortschritt(ProgressBoxes& boxes, const std::vector<AAFVorbereitung>& aafRows,
                             const std::vector<MultiMonoVorbereitung>& multiMonoRows, const QUuid& id,
                             double fraction);

// Imports, interleaves and the tiles still queued, running or cancelling.
std::size_t runningPreparationCount(const std::vector<AAFVorbereitung>& aafRows,
                                    const std::vector<MultiMonoVorbereitung>& multiMonoRows,
                                    const std::vector<DudarEzeduTilePhase>& tilePhases);

// Every row with the id; true when one was removed.
bool removeAAFVorbereitung(std::vector<AAFVorbereitung>& aafRows, const QUuid& id);

}  // namespace PreparationRows

}  // namespace tarvello
