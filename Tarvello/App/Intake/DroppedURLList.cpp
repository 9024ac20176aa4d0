#include "Tarvello/App/Intake/DroppedURLList.h"

#include "Platform/Files/FileURL.h"

namespace tarvello {

namespace {

std::string_view trimmed(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::filesystem::path> localFilesFromURIList(std::string_view text) {
    std::vector<std::filesystem::path> files;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (auto file = pathFromFileURL(line)) files.push_back(std::move(*file));
    }
    return files;
}

}  // namespace tarvello
