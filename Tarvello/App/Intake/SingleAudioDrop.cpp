#include "Tarvello/App/Intake/SingleAudioDrop.h"

#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"

namespace tarvello {

bool isSingleAudioItemDrop(const std::vector<std::filesystem::path>& urls) {
    if (urls.empty()) return false;
    for (const auto& url : urls) {
        if (DroppedMedia::isDirectoryURL(url)) return false;
        if (!DroppedMedia::audioExtensions().contains(DroppedMedia::lowercasedExtension(url))) return false;
    }
    if (urls.size() == 1) return true;
    const auto grouping = MultiMonoErkennung::groupCandidates(urls);
    if (!grouping.rest.empty() || grouping.gruppen.size() != 1) return false;
    return std::holds_alternative<MultiMonoErkennung::Pruefung>(MultiMonoErkennung::check(grouping.gruppen.front()));
}

}  // namespace tarvello
