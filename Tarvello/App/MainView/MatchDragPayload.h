#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// The drag item that pairs audio and pictures for matching: a fixed prefix
// naming the kind, then the file's URL. Read by the drop zone, the audio rows,
// the stem-sum rows and the renaming window, so its rules live here once.
namespace MatchDragPayload {

enum class Kind { video, audio };

struct Item {
    Kind kind;
    std::filesystem::path file;
    friend bool operator==(const Item&, const Item&) = default;
};

// "tarvello.match.audio|" or "tarvello.match.video|".
std::string_view prefix(Kind kind);

// The payload text for an absolute path: the prefix and the file URL.
std::string text(const Item& item);

// The file of a payload of exactly this kind. The prefix must match byte for
// byte; the rest must be a local file URL: other schemes are refused, since a
// media reader would open them as network or concatenation sources.
std::optional<std::filesystem::path> file(std::string_view payload, Kind kind);

// Audio first, then picture, for readers that take either kind.
std::optional<Item> item(std::string_view payload);

// Every valid file of this kind among several dropped texts, in their order.
std::vector<std::filesystem::path> files(const std::vector<std::string>& payloads, Kind kind);

}  // namespace MatchDragPayload

}  // namespace tarvello
