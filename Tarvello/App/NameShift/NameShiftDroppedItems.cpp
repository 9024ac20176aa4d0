/*
 * Turns a drop into file paths, reading either its URLs or its row payloads but never mixing the
 * two.
 */
#include "Tarvello/App/NameShift/NameShiftDroppedItems.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/MatchDragPayload.h"

namespace tarvello::NameShiftDroppedItems {

std::optional<std::filesystem::path> fromText(std::string_view text) {
    const auto item = MatchDragPayload::item(text);
    if (!item) return std::nullopt;
    return item->file;
}

std::vector<std::filesystem::path> paths(const QMimeData& data, bool fromThisProcess) {
    std::vector<std::filesystem::path> result;
    if (data.hasUrls()) {
        // URLs that are not local are skipped, and the text is not consulted afterwards: a drop
        // with only a web address yields an empty list even if it carries text.
        for (const QUrl& url : data.urls())
            if (url.isLocalFile()) result.emplace_back(url.toLocalFile().toStdString());
        return result;
    }
    if (!fromThisProcess || !data.hasText()) return result;
    for (const auto& text : matchDragTexts(data))
        if (auto file = fromText(text)) result.push_back(std::move(*file));
    return result;
}

std::vector<std::filesystem::path> paths(const QDropEvent& event) {
    if (!event.mimeData()) return {};
    return paths(*event.mimeData(), event.source() != nullptr);
}

}  // namespace tarvello::NameShiftDroppedItems
