// Deliveries of several namings handed to the program's state as a drop:
// matching runs as it does after a drop, and what the user is shown is read
// back: the cards of the picture lane (each mix under the picture it goes
// into), the inspector's counts, tiers and evidence lines, and the pairs a
// Start would lay into pictures. A picture's guide track is given as the
// measured sound it carries: the sound of its own mix, of another mix, or
// silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include "App/AppStateTestFixture.h"
#include "App/MediaRowsTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/App/MainView/MatchEvidenceView.h"
#include "Tarvello/App/MainView/UnmatchedAudioEntryView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"
#include "UI/UiFixture.h"
#include "support/TempDir.h"

namespace tarvello {
namespace dropped_namings {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::mediaFile;

// Thirty seconds of a sound of its own per seed, as the fingerprint reads it.
AudioSpectralFingerprint soundOf(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> band(0, 1);
    std::vector<float> values(8 * 300);
    for (float& value : values) value = band(random);
    return AudioSpectralFingerprint(8, std::move(values), 0.1);
}

// `share` of the sound `seed` under the rest of another: a 5.1 folded down
// (much of it) or an M&E (the music and effects without the voices).
AudioSpectralFingerprint partOf(unsigned seed, unsigned other, float share) {
    const AudioSpectralFingerprint a = soundOf(seed), b = soundOf(other);
    std::vector<float> values = a.values();
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = share * values[i] + (1 - share) * b.values()[i];
    return AudioSpectralFingerprint(8, std::move(values), 0.1);
}

AudioSpectralFingerprint silence() { return AudioSpectralFingerprint(8, std::vector<float>(8 * 300, 0.0f), 0.1); }

struct Delivery {
    std::string what;
    struct File {
        std::string name;
        std::optional<AudioSpectralFingerprint> sound;
        double seconds = 10;
    };
    std::vector<File> pictures, mixes;
    // mix → the picture it belongs in; a mix not listed belongs in none.
    std::map<std::string, std::string> expected;
};

std::string printed(const char* pattern, int n) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, n);
    return text;
}

// A timecode of its own for each n, hours 01.
std::string timecode(int n, const char* separator) {
    char text[64];
    std::snprintf(text, sizeof text, "01%s%02d%s%02d%s%02d", separator, (n * 7) % 60, separator, (n * 13) % 60,
                  separator, (n * 3) % 25);
    return text;
}

// `count` mixes named by `name(n, role)`, the pictures of every third one;
// with guides each picture carries its own mix's sound.
Delivery series(std::string what, int count, bool guides, const std::function<std::string(int, bool mix)>& name) {
    Delivery d{what + (guides ? ", guide tracks" : ", no guide tracks") + ", " + std::to_string(count), {}, {}, {}};
    for (int n = 1; n <= count; ++n) {
        const auto sound = guides ? std::optional(soundOf(static_cast<unsigned>(n))) : std::nullopt;
        d.mixes.push_back({name(n, true), sound});
        if (n % 3 != 0) continue;
        d.pictures.push_back({name(n, false), sound});
        d.expected[name(n, true)] = name(n, false);
    }
    return d;
}

// Each scene's stereo, 5.1 and M&E (written two ways), the pictures of every
// third scene, whose guide is the stereo. The ninth scene's 5.1 sounds unlike
// its stereo: by the names alone it shares the picture, but the picture's own
// sound, the stereo's, keeps it off.
Delivery scenesWithSeveralMixes(int count, bool guides) {
    Delivery d{std::string("stereo, 5.1 and M&E") + (guides ? ", guide tracks" : ", no guide tracks"), {}, {}, {}};
    const auto given = [&](AudioSpectralFingerprint sound) { return guides ? std::optional(std::move(sound)) : std::nullopt; };
    for (int n = 1; n <= count; ++n) {
        const std::string scene = printed("Kestrel_Sc%03d_", n);
        const auto seed = static_cast<unsigned>(n);
        const std::vector<Delivery::File> mixes = {
            {scene + "MIX_ST.wav", given(soundOf(seed))},
            {scene + "MIX_51.wav", given(n == 9 ? soundOf(700) : partOf(seed, 500 + seed, 0.95f))},
            {scene + (n % 2 ? "MnE.wav" : "M&E.wav"), given(partOf(seed, 900 + seed, 0.5f))},
        };
        d.mixes.insert(d.mixes.end(), mixes.begin(), mixes.end());
        if (n % 3 != 0) continue;
        d.pictures.push_back({scene + "PIC.mov", given(soundOf(seed))});
        for (const auto& mix : mixes)
            if (!guides || n != 9 || mix.name != scene + "MIX_51.wav") d.expected[mix.name] = scene + "PIC.mov";
    }
    return d;
}

// Names that share nothing: only the sound tells which mix is whose.
Delivery namesSharingNothing() {
    const char* birds[] = {"Osprey", "Heron", "Wren", "Finch", "Crane", "Plover", "Dunlin", "Gannet", "Merlin", "Shrike"};
    const char* places[] = {"Harbour", "Meadow", "Quarry"};
    Delivery d{"names sharing nothing, guide tracks", {}, {}, {}};
    for (int n = 0; n < 10; ++n) d.mixes.push_back({std::string(birds[n]) + "_mix.wav", soundOf(static_cast<unsigned>(n + 1))});
    for (int k = 0; k < 3; ++k) {
        const int mix = 3 * k + 2;
        d.pictures.push_back({std::string(places[k]) + ".mov", soundOf(static_cast<unsigned>(mix + 1))});
        d.expected[std::string(birds[mix]) + "_mix.wav"] = std::string(places[k]) + ".mov";
    }
    return d;
}

// The sixth scene's picture carries the third scene's mix, which has a picture
// of its own: neither mix goes into the sixth picture.
Delivery pictureCarryingAnotherPicturedMix() {
    Delivery d = series("a picture carrying the mix of another picture", 9, true,
                        [](int n, bool mix) { return printed("Osprey_Sc%02d_", n) + (mix ? "mix.wav" : "pic.mov"); });
    d.pictures[1].sound = soundOf(3);
    d.expected.erase("Osprey_Sc06_mix.wav");
    return d;
}

std::vector<Delivery> deliveries() {
    std::vector<Delivery> out;
    for (const int count : {10, 100})
        for (const bool guides : {true, false}) {
            out.push_back(series("timecode after a date", count, guides, [](int n, bool mix) {
                return "Gala_2026-12-24_" + timecode(n, "_") + (mix ? "_mix.wav" : "_pic.mov");
            }));
            out.push_back(series("timecode", count, guides, [](int n, bool mix) {
                return "Gala_" + timecode(n, "_") + (mix ? "_mix.wav" : "_pic.mov");
            }));
            out.push_back(series("timecode written together", count, guides, [](int n, bool mix) {
                return "Gala_TC" + timecode(n, "") + (mix ? "_mix.wav" : "_pic.mov");
            }));
        }
    for (const bool guides : {true, false}) out.push_back(scenesWithSeveralMixes(10, guides));
    out.push_back(namesSharingNothing());
    out.push_back(pictureCarryingAnotherPicturedMix());
    return out;
}

struct DroppedNamings : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        // The sounds are given; nothing is measured from the (absent) files.
        state->probeMeasurements.signature = [](const fs::path&, std::stop_token) {
            return std::optional<AudioTemporalSignature>();
        };
        state->probeMeasurements.fingerprint = [](const fs::path&, std::stop_token) {
            return std::optional<AudioSpectralFingerprint>();
        };
        state->probeMeasurements.slateTextActive = [] { return false; };
    }
    void TearDown() override {
        inspector.reset();
        zone.reset();
        testing::settleSessionTasks(*state);
        state.reset();
        testing::flushDeletes();
        setLanguageOverride("");
    }

    // Lists the delivery's files with their sounds, shows the drop zone and the
    // inspector, and waits until matching has settled.
    void drop(const Delivery& delivery) {
        std::vector<MediaFile> videos, audio;
        std::map<fs::path, EdgeTrims> videoEdges, audioEdges;
        AppState::PathMap<AudioSpectralFingerprint> sounds;
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        for (const auto* files : {&delivery.pictures, &delivery.mixes})
            for (const auto& file : *files) testing::writeText(folder / file.name, file.name);
        for (const auto& picture : delivery.pictures) {
            videos.push_back(mediaFile(folder / picture.name, 25.0));
            videos.back().duration = picture.seconds;
            videoEdges[folder / picture.name] = EdgeTrims{};
            if (picture.sound) sounds.emplace(folder / picture.name, *picture.sound);
        }
        for (const auto& mix : delivery.mixes) {
            audio.push_back(audioMedia(folder / mix.name));
            audio.back().duration = mix.seconds;
            audioEdges[folder / mix.name] = EdgeTrims{};
            if (mix.sound) sounds.emplace(folder / mix.name, *mix.sound);
        }
        state->audioFingerprints.set(std::move(sounds));
        state->videoEdgeTrims.set(videoEdges);
        state->audioEdgeTrims.set(audioEdges);
        state->deduzEzuruVideos.set(std::move(videos));
        state->audioFiles.set(std::move(audio));
        zone = std::make_unique<DropZoneView>(*state);
        // Tall enough that every card of the lane is built.
        zone->resize(700, 240 * static_cast<int>(delivery.mixes.size() + delivery.pictures.size()));
        zone->show();
        inspector = std::make_unique<QWidget>();
        // Tall enough that every unmatched row is built.
        inspector->resize(InspectorPanelView::width, std::max<int>(900, 320 * static_cast<int>(delivery.mixes.size())));
        panelView = new InspectorPanelView(*state, inspector.get());
        panelView->setGeometry(inspector->rect());
        inspector->show();
        state->scheduleDeduzEzuruResolve();
        ASSERT_TRUE(testing::spinUntil(
            [&] { return state->deduzEzuruResult() && !state->isDeduzEzuruWorking() && !state->deduzEzuruResolveInFlight(); },
            std::chrono::seconds(60)))
            << "result " << state->deduzEzuruResult().has_value() << " working " << state->isDeduzEzuruWorking()
            << " busy " << state->isDeduzEzuruBusy() << " inFlight " << state->deduzEzuruResolveInFlight()
            << " black " << state->blackLeadAnalysisCount() << " hash " << state->contentHashAnalysisCount();
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }

    // Each card of the lane as "mix > picture": a row belongs to the nearest tile above it.
    std::vector<std::string> laneCards() const {
        const VideoTileList& lane = *zone->pictureTiles();
        const auto place = [&](const QWidget* widget) { return QRect(widget->mapTo(&lane, QPoint(0, 0)), widget->size()); };
        std::vector<std::string> cards;
        for (const auto* row : lane.findChildren<DeduzEzuruAssignedAudioRow*>()) {
            if (!row->isVisibleTo(&lane)) continue;
            const QRect under = place(row);
            const VideoTileView* owner = nullptr;
            for (const VideoTileView* tile : lane.tileViews()) {
                const QRect at = place(tile);
                if (at.bottom() <= under.top() && (!owner || at.bottom() > place(owner).bottom())) owner = tile;
            }
            cards.push_back(row->row().audioURL.filename().string() + " > " +
                            (owner ? owner->file().url().filename().string() : std::string("?")));
        }
        std::sort(cards.begin(), cards.end());
        return cards;
    }
    DeduzEzuruPanel& panel() const { return *panelView->matchingPanel(); }
    std::vector<std::string> startablePairs() const {
        std::vector<std::string> pairs;
        for (const MatchPair& pair : state->unprocessedDeduzEzuruPairs())
            pairs.push_back(pair.audioURL.filename().string() + " > " + pair.videoURL.filename().string());
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }
    // The evidence lines of the inspector's block of a pair, as read out.
    std::vector<std::string> assignmentLines(const std::string& mix, const std::string& picture) {
        panelView->presentation().setAssignmentsExpanded(true);
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
        for (auto* row : panel().assignmentsColumn()->liveRows())
            if (auto* block = qobject_cast<AssignmentEvidenceBlock*>(row);
                block && block->fields().pair == MatchPair{folder / mix, folder / picture})
                return linesOf(*block);
        ADD_FAILURE() << "no block of " << mix << " > " << picture;
        return {};
    }
    std::vector<std::string> unmatchedLines(const std::string& mix) {
        for (auto* row : panel().unmatchedColumn()->liveRows())
            if (auto* entry = qobject_cast<UnmatchedAudioEntryView*>(row); entry && entry->fields().entry.audioURL == folder / mix)
                return linesOf(*entry);
        ADD_FAILURE() << "no unmatched row of " << mix;
        return {};
    }
    static std::vector<std::string> linesOf(const QWidget& widget) {
        std::vector<std::string> lines;
        for (const auto* line : widget.findChildren<MatchEvidenceRow*>())
            lines.push_back(line->accessibleName().toStdString());
        return lines;
    }

    // The files exist: matching lets go of inputs that are gone.
    testing::TempDir folder;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DropZoneView> zone;
    std::unique_ptr<QWidget> inspector;
    InspectorPanelView* panelView = nullptr;
};

std::string countsLine(std::size_t pictures, std::size_t unmatched) {
    return localizedFormat("match.counts", {localizedFormat("match.counts.pictures", {static_cast<std::int64_t>(pictures)}),
                                            localizedFormat("match.counts.unmatched", {static_cast<std::int64_t>(unmatched)})});
}

std::string line(MatchEvidenceState state, MatchEvidenceKind kind, const std::string& detail) {
    return evidenceDescription(MatchEvidence{kind, state, detail, false});
}

// Every mix goes into its own picture or into none: the lane shows each mix
// under the picture Start lays it into, Start would lay in exactly those,
// and the counts say how many stay unmatched.
TEST_F(DroppedNamings, EachMixShowsUnderItsOwnPictureOrStaysUnmatched) {
    for (const Delivery& delivery : deliveries()) {
        SCOPED_TRACE(delivery.what);
        drop(delivery);
        if (HasFatalFailure()) return;
        std::vector<std::string> expected;
        std::set<std::string> pictured;
        for (const auto& [mix, picture] : delivery.expected) {
            expected.push_back(mix + " > " + picture);
            pictured.insert(picture);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(laneCards(), expected);
        {
            zone->resize(700, 500);
            for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
            std::set<std::string> seen;
            auto* bar = zone->pictureTiles()->verticalScrollBar();
            for (int at = 0; at <= bar->maximum() + 100; at += 100) {
                bar->setValue(at);
                for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
                for (const auto& card : laneCards()) seen.insert(card);
            }
            EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), expected) << "scrolled";
        }
        EXPECT_EQ(startablePairs(), expected);
        EXPECT_EQ(panel().countsLabel()->text().toStdString(),
                  countsLine(pictured.size(), delivery.mixes.size() - delivery.expected.size()));
        TearDown();
        SetUp();
    }
}

// The inspector's lines say why a pair is what it is: where two names
// differ in their number, that a picture's sound is silent, and why a pair
// is to be checked, which is no support.
TEST_F(DroppedNamings, EvidenceLinesSayWhereNamesDifferASilentSoundAndWhatIsToCheck) {
    Delivery scenes{"scenes", {}, {}, {}};
    for (int n = 1; n <= 5; ++n) scenes.mixes.push_back({printed("Osprey_Sc%02d_mix.wav", n), soundOf(static_cast<unsigned>(n))});
    // The sixth scene's picture carries the third scene's mix; the sixth mix is not there.
    scenes.pictures = {{"Osprey_Sc02_pic.mov", silence()}, {"Osprey_Sc04_pic.mov", soundOf(4)}, {"Osprey_Sc06_pic.mov", soundOf(3)}};
    drop(scenes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(laneCards(), (std::vector<std::string>{"Osprey_Sc02_mix.wav > Osprey_Sc02_pic.mov",
                                                     "Osprey_Sc03_mix.wav > Osprey_Sc06_pic.mov",
                                                     "Osprey_Sc04_mix.wav > Osprey_Sc04_pic.mov"}));
    const auto guided = assignmentLines("Osprey_Sc03_mix.wav", "Osprey_Sc06_pic.mov");
    const std::string doubt = localizedFormat("match.note.guideAgainstNumber", {std::string("Osprey_Sc03_mix.wav")});
    EXPECT_NE(std::find(guided.begin(), guided.end(), line(MatchEvidenceState::conflicts, MatchEvidenceKind::selection, doubt)),
              guided.end())
        << ::testing::PrintToString(guided);
    const std::string namePrefix = line(MatchEvidenceState::supports, MatchEvidenceKind::name, "");
    const auto name = std::find_if(guided.begin(), guided.end(), [&](const std::string& l) { return l.starts_with(namePrefix); });
    ASSERT_NE(name, guided.end()) << ::testing::PrintToString(guided);
    bool apart = false;
    for (std::int64_t percent = 0; percent <= 100; ++percent)
        apart = apart || *name == line(MatchEvidenceState::supports, MatchEvidenceKind::name,
                                       localizedFormat("match.evidence.nameValueApart", {percent, std::string("Sc03 \u2194 Sc06")}));
    EXPECT_TRUE(apart) << *name;
    const auto silent = assignmentLines("Osprey_Sc02_mix.wav", "Osprey_Sc02_pic.mov");
    EXPECT_NE(std::find(silent.begin(), silent.end(),
                        line(MatchEvidenceState::neutral, MatchEvidenceKind::fingerprint, localized("match.evidence.silentPicture"))),
              silent.end())
        << ::testing::PrintToString(silent);
    TearDown();
    SetUp();

    // A 5.1 named as its stereo's whose sound is another's stays off the
    // picture: the picture's own sound is the stereo's, and its row says so.
    drop(scenesWithSeveralMixes(10, true));
    if (HasFatalFailure()) return;
    panelView->presentation().setExpandedEvidence({{folder / "Kestrel_Sc009_MIX_51.wav", folder / "Kestrel_Sc009_PIC.mov"}});
    for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    const auto unlike = unmatchedLines("Kestrel_Sc009_MIX_51.wav");
    const std::string other = localizedFormat("match.note.carriesAnotherMix", {std::string("Kestrel_Sc009_MIX_ST.wav")});
    const std::string blocking = evidenceDescription(MatchEvidence{MatchEvidenceKind::fingerprint, MatchEvidenceState::conflicts, other, true});
    EXPECT_NE(std::find(unlike.begin(), unlike.end(), blocking), unlike.end())
        << ::testing::PrintToString(unlike);
}

// Trailers whose mixes are a few frames longer or shorter than their
// pictures: none of those pairs at a tolerance of 0, and the inspector offers
// each mix the picture of its own number, at the length difference it has.
TEST_F(DroppedNamings, AMixOfAnotherLengthIsSuggestedItsOwnPicture) {
    for (const int count : {10, 100}) {
        SCOPED_TRACE(count);
        Delivery trailers{"trailers", {}, {}, {}};
        for (int n = 1; n <= count; ++n) {
            const std::string mix = printed("Trailer_%02d_mix.wav", n), picture = printed("Trailer_%02d_pic.mov", n);
            // Every third mix padded by three frames, every third trimmed by two.
            trailers.mixes.push_back({mix, std::nullopt, 30 + (n % 3 == 1 ? 0.12 : n % 3 == 2 ? -0.08 : 0)});
            trailers.pictures.push_back({picture, std::nullopt, 30});
            trailers.expected[mix] = picture;
        }
        drop(trailers);
        if (HasFatalFailure()) return;
        std::vector<UnmatchedAudioEntryView*> rows;
        ASSERT_TRUE(testing::spinUntil([&] {
            rows.clear();
            for (auto* row : panel().unmatchedColumn()->liveRows())
                if (auto* entry = qobject_cast<UnmatchedAudioEntryView*>(row)) rows.push_back(entry);
            return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const UnmatchedAudioEntryView* row) {
                return row->fields().suggestionResolved;
            });
        }));
        EXPECT_GE(rows.size(), static_cast<std::size_t>(count / 3 * 2)) << "the mixes of other lengths are paired";
        for (const UnmatchedAudioEntryView* row : rows) {
            const std::string mix = row->fields().entry.audioURL.filename().string();
            ASSERT_TRUE(row->fields().suggestion) << mix;
            EXPECT_EQ(row->fields().suggestion->videoURL.filename().string(), trailers.expected[mix]) << mix;
            const auto& offered = *row->fields().suggestion;
            const auto given = std::find_if(trailers.mixes.begin(), trailers.mixes.end(),
                                            [&](const Delivery::File& file) { return file.name == mix; });
            EXPECT_NEAR(offered.videoDuration - offered.audioDuration, 30 - given->seconds, 1e-9) << mix;
        }
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace dropped_namings
}  // namespace tarvello
