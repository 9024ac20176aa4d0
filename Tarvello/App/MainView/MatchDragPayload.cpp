/*
 * Writes a file as a kind prefix followed by its URL and parses such text back. Each reader goes
 * through file(), which checks the prefix, then the characters, then the URL, and gives nothing at
 * the first failure.
 */
#include "Tarvello/App/MainView/MatchDragPayload.h"

#include "Platform/Files/FileURL.h"

namespace tarvello::MatchDragPayload {

namespace {

// Raw blanks, control bytes and line breaks never occur in a URL's text.
bool isURLText(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and count as a control byte
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return !text.empty();
}

}  // namespace

std::string_view prefix(Kind kind) {
    return kind == Kind::audio ? std::string_view("tarvello.match.audio|") : std::string_view("tarvello.match.video|");
}

std::string text(const Item& item) {
    std::string result(prefix(item.kind));
    result += fileURLString(item.file);
    return result;
}

std::optional<std::filesystem::path> file(std::string_view payload, Kind kind) {
    const std::string_view head = prefix(kind);
    if (!payload.starts_with(head)) return std::nullopt;
    const std::string_view url = payload.substr(head.size());
    if (!isURLText(url)) return std::nullopt;
    return pathFromFileURL(url);
}

std::optional<Item> item(std::string_view payload) {
    // Neither prefix begins with the other, so a payload matches one kind at most.
    for (const Kind kind : {Kind::audio, Kind::video})
        if (auto found = file(payload, kind)) return Item{kind, std::move(*found)};
    return std::nullopt;
}

std::vector<std::filesystem::path> files(const std::vector<std::string>& payloads, Kind kind) {
    std::vector<std::filesystem::path> result;
    // Payloads of the other kind are dropped, so positions in the result need not match those in
    // the input; duplicates stay.
    for (const auto& payload : payloads)
        if (auto found = file(payload, kind)) result.push_back(std::move(*found));
    return result;
}

}  // namespace tarvello::MatchDragPayload
