/*
 * Turns free text into a usable file name and splits the last component of a path into base and
 * extension; both are plain string work that never touches the disk.
 */
#include "Tarvello/Foundation/Output/OutputFileName.h"

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::OutputPlanner {

std::string sanitizedFileName(std::string_view text) {
    std::u32string scalars = unicode::scalars(text);
    for (char32_t& scalar : scalars)
        if (scalar == U'/' || scalar == U'\\' || scalar == U':' || scalar == U'\0') scalar = U'-';
    // Dots and white space are taken off the front until neither leads, so that
    // " . .x" cannot come out hidden.
    std::size_t start = 0;
    while (start < scalars.size() && (scalars[start] == U'.' || unicode::isWhiteSpace(scalars[start]))) ++start;
    // The end stops at the start, so text of nothing but dots and spaces leaves an empty range and
    // yields an empty name.
    std::size_t end = scalars.size();
    while (end > start && unicode::isWhiteSpace(scalars[end - 1])) --end;
    return unicode::utf8(std::u32string_view(scalars).substr(start, end - start));
}

std::pair<std::string, std::string> baseNameAndExtension(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    const std::size_t dot = name.rfind('.');
    // "take.v2.wav" gives "take.v2" and "wav", while ".hidden", "take." and "Mix 5.1 Final" come
    // back whole with an empty extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() || name.find(' ', dot) != std::string::npos)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace tarvello::OutputPlanner
