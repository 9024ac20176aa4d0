#include "Tarvello/App/Records/DropZoneSearch.h"

#include "Platform/Text/LocalizedStandard.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::DropZoneSearch {

std::string trimmed(std::string_view query) {
    const std::u32string scalars = unicode::scalars(query);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && unicode::isHorizontalSpace(scalars[begin])) ++begin;
    while (end > begin && unicode::isHorizontalSpace(scalars[end - 1])) --end;
    if (begin == 0 && end == scalars.size()) return std::string(query);
    return unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

bool matches(std::string_view query, const std::filesystem::path& url) {
    const std::string needle = trimmed(query);
    if (needle.empty()) return true;
    return unicode::localizedStandardContains(url.filename().string(), needle);
}

bool narrowsSelection(std::string_view oldQuery, std::string_view newQuery) {
    return oldQuery != newQuery && !trimmed(newQuery).empty();
}

std::set<std::filesystem::path> kept(std::string_view query, const std::set<std::filesystem::path>& urls) {
    std::set<std::filesystem::path> result;
    for (const auto& url : urls)
        if (matches(query, url)) result.insert(url);
    return result;
}

}  // namespace tarvello::DropZoneSearch
