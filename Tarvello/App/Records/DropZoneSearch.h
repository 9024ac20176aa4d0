#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace tarvello::DropZoneSearch {

// The query without blanks and tabs at either end; line breaks stay.
std::string trimmed(std::string_view query);

// Whether a file's name contains the trimmed query, ignoring case and accents
// as the user's locale compares; a blank query matches everything.
bool matches(std::string_view query, const std::filesystem::path& url);

// Whether a new query narrows the selection: only a changed, non-blank one.
bool narrowsSelection(std::string_view oldQuery, std::string_view newQuery);

// The URLs the query keeps.
std::set<std::filesystem::path> kept(std::string_view query, const std::set<std::filesystem::path>& urls);

// Additional tracks are judged by the main track they are listed under.
template <class TrackReference>
std::set<TrackReference> keptAdditionalTracks(std::string_view query, const std::set<TrackReference>& tracks) {
    std::set<TrackReference> result;
    for (const auto& track : tracks)
        if (matches(query, track.mainTrack)) result.insert(track);
    return result;
}

}  // namespace tarvello::DropZoneSearch
