/*
 * Pins down how the drop zone's search text picks files. Matching looks at the file name alone,
 * ignoring case and accents, and a blank query matches everything. The same matching decides which
 * selected files and additional tracks stay selected when the query changes.
 */
#include <gtest/gtest.h>

#include "Tarvello/App/Records/DropZoneSearch.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

struct TrackReference {
    fs::path mainTrack;
    fs::path track;
    friend auto operator<=>(const TrackReference&, const TrackReference&) = default;
};

TEST(SearchFilterTest, NamesMatchIgnoringCaseAndAccents) {
    struct Case {
        const char* query;
        const char* path;
        bool matches;
    } cases[] = {
        {"mix", "/a/Final MIX.wav", true},
        {"mix", "/a/Final Mux.wav", false},
        {"mux", "/a/Müx.wav", true},
        {"mux", "/a/Mu\u0308x.wav", true},
        {"müx", "/a/MUX.wav", true},
        {"\t mix  ", "/a/mix.wav", true},
        {"mix\n", "/a/mix.wav", false},
        {"   ", "/anything", true},
        {"", "/anything", true},
        {"mix", "/mix/take.wav", false},  // the folder does not count
        {"2.w", "/a/take 2.wav", true},
        {"10", "/a/take 2.wav", false},
    };
    for (const Case& c : cases) EXPECT_EQ(DropZoneSearch::matches(c.query, c.path), c.matches) << c.query << " in " << c.path;
}

TEST(SearchFilterTest, OnlyAChangedNonBlankQueryNarrowsTheSelection) {
    EXPECT_TRUE(DropZoneSearch::narrowsSelection("", "mix"));
    EXPECT_FALSE(DropZoneSearch::narrowsSelection("mix", "mix"));
    EXPECT_FALSE(DropZoneSearch::narrowsSelection("mix", "  "));
    EXPECT_FALSE(DropZoneSearch::narrowsSelection("mix", ""));
    // Trimming removes spaces and tabs but keeps line breaks, so "mix\n" is a different query from
    // "mix" and narrows again.
    EXPECT_TRUE(DropZoneSearch::narrowsSelection("mix", "mix\n"));
    EXPECT_EQ(DropZoneSearch::trimmed(" \tmix\n\t"), "mix\n");
    // Spaces beyond ASCII go too: here a no-break space in front and an em space behind.
    EXPECT_EQ(DropZoneSearch::trimmed("\u00A0mix\u2003"), "mix");
}

TEST(SearchFilterTest, SelectionsKeepWhatMatches) {
    const std::set<fs::path> selected{"/a/Final MIX.wav", "/a/dialog.wav", "/a/Mïx 2.wav"};
    EXPECT_EQ(DropZoneSearch::kept("mix", selected), (std::set<fs::path>{"/a/Final MIX.wav", "/a/Mïx 2.wav"}));
    EXPECT_TRUE(DropZoneSearch::kept("mix\n", selected).empty());

    const std::set<TrackReference> tracks{{"/a/mix.wav", "/a/fx.wav"}, {"/a/dialog.wav", "/a/mix fx.wav"}};
    EXPECT_EQ(DropZoneSearch::keptAdditionalTracks("mix", tracks),
              (std::set<TrackReference>{{"/a/mix.wav", "/a/fx.wav"}}));
    // Both tracks have "fx" in their own names, yet neither stays, because the main track's name
    // decides.
    EXPECT_TRUE(DropZoneSearch::keptAdditionalTracks("fx", tracks).empty());
}

}  // namespace
}  // namespace tarvello
