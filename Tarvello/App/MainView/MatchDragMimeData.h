#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QMimeData>

#include "Tarvello/App/MainView/MatchDragPayload.h"

namespace tarvello {

// The drag data of a payload: its text as plain text and nothing else, so a
// drop target that takes files never reads it as one.
std::unique_ptr<QMimeData> matchDragMimeData(const MatchDragPayload::Item& item);

// The file of a dropped payload of this kind, if the data carries one.
std::optional<std::filesystem::path> matchDragFile(const QMimeData& data, MatchDragPayload::Kind kind);

// Audio first, then picture.
std::optional<MatchDragPayload::Item> matchDragItem(const QMimeData& data);

// The dropped texts, one per line, for readers that take several payloads.
std::vector<std::string> matchDragTexts(const QMimeData& data);

}  // namespace tarvello
