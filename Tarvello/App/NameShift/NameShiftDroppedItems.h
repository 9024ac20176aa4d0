#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

class QMimeData;
class QDropEvent;

// What the renaming list takes from a drop: local file URLs from anywhere, and
// the main window's audio and picture rows. The rows' payload is plain text
// naming a file, which any program could send, so it counts only when the
// drag began in this process.
namespace tarvello::NameShiftDroppedItems {

// The file a row payload names: the audio prefix first, then the picture one.
std::optional<std::filesystem::path> fromText(std::string_view text);

// In the drop's order; URLs first, then text payloads when the drop has no URLs.
std::vector<std::filesystem::path> paths(const QMimeData& data, bool fromThisProcess);
// A drag from this application has a source object; one from another program has none.
std::vector<std::filesystem::path> paths(const QDropEvent& event);

}  // namespace tarvello::NameShiftDroppedItems
