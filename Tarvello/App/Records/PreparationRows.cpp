#include "Tarvello/App/Records/PreparationRows.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tarvello::PreparationRows {

namespace {
constexpr double step = 0.01;
}

std::shared_ptr<ProgressBox> progressBox(ProgressBoxes& boxes, const std::vector<AAFVorbereitung>& aafRows,
                                         const std::vector<MultiMonoVorbereitung>& multiMonoRows, const QUuid& id) {
    if (auto found = boxes.find(id); found != boxes.end()) return found->second;
    std::set<QUuid> live;
    for (const auto& row : aafRows) live.insert(row.id);
    for (const auto& row : multiMonoRows) live.insert(row.id);
    std::erase_if(boxes, [&](const auto& entry) { return !live.contains(entry.first); });
    auto box = std::make_shared<ProgressBox>();
    boxes.emplace(id, box);
    return box;
}

bool setAAFFortschritt(std::vector<AAFVorbereitung>& aafRows,
                       const std::vector<MultiMonoVorbereitung>& multiMonoRows, ProgressBoxes& boxes,
                       const QUuid& id, AAFImportPhase phase, double fraction) {
    // A NaN would pass no comparison within a phase but stick as a new phase's value.
    if (!std::isfinite(fraction)) return false;
    const auto row = std::find_if(aafRows.begin(), aafRows.end(), [&](const auto& r) { return r.id == id; });
    if (row == aafRows.end()) return false;
    double current = row->fortschritt;
    if (auto found = boxes.find(id); found != boxes.end() && found->second->fraction())
        current = *found->second->fraction();
    const bool samePhase = phase == row->phase;
    if (samePhase && !(fraction >= current && (fraction >= 1 || fraction >= current + step))) return false;
    const std::size_t index = std::size_t(row - aafRows.begin());
    progressBox(boxes, aafRows, multiMonoRows, id)->setFraction(fraction);
    if (samePhase) return false;
    aafRows[index].phase = phase;
    aafRows[index].fortschritt = fraction;
    return true;
}

void setMultiMonoFortschritt(ProgressBoxes& boxes, const std::vector<AAFVorbereitung>& aafRows,
                             const std::vector<MultiMonoVorbereitung>& multiMonoRows, const QUuid& id,
                             double fraction) {
    if (!std::isfinite(fraction)) return;
    const auto box = progressBox(boxes, aafRows, multiMonoRows, id);
    const auto before = box->fraction();
    const bool apply = before ? (fraction >= *before + step || (fraction >= 1 && *before < 1)) : fraction >= step;
    if (apply) box->setFraction(fraction);
}

std::size_t runningPreparationCount(const std::vector<AAFVorbereitung>& aafRows,
                                    const std::vector<MultiMonoVorbereitung>& multiMonoRows,
                                    const std::vector<DudarEzeduTilePhase>& tilePhases) {
    const auto running = std::count_if(tilePhases.begin(), tilePhases.end(), [](DudarEzeduTilePhase phase) {
        return phase == DudarEzeduTilePhase::queued || phase == DudarEzeduTilePhase::running ||
               phase == DudarEzeduTilePhase::cancelling;
    });
    return aafRows.size() + multiMonoRows.size() + std::size_t(running);
}

bool removeAAFVorbereitung(std::vector<AAFVorbereitung>& aafRows, const QUuid& id) {
    return std::erase_if(aafRows, [&](const auto& row) { return row.id == id; }) > 0;
}

}  // namespace tarvello::PreparationRows
