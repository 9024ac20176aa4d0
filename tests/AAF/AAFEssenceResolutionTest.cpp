/*
 * Covers how each essence of an imported timeline gets its media file: checking one candidate,
 * deriving a name from the recorded path, indexing the search folders and choosing among the
 * matches. resolutionTimeline gives a timeline with one clip that needs 1240 frames, and the tests
 * vary the files on disk, the recorded path or the file already reported. resolveEssences changes
 * the timeline in place and returns names, notes and failures, so most tests check both. An
 * external essence without usable media ends up as an unresolved name, whereas an embedded one
 * causes a structural failure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tarvello/AAF/Import/AAFEssenceResolution.h"
#include "TimelineFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace AAFImportEngine;

// Creates the parent folders first, so tests can name nested paths directly. The frame count is
// per channel, and every sample has the same value because only rate, length and channel count
// matter here.
void writeResolutionWav(const std::filesystem::path& path, int rate, std::int64_t frames, int channels = 1) {
    std::filesystem::create_directories(path.parent_path());
    testing::writePCMWav(path, rate, channels, 16, std::vector<std::int32_t>(frames * channels, 100));
}

// One external essence that one audible clip reads for 1240 frames at 48 kHz.
AAFTimeline resolutionTimeline(const std::filesystem::path& project, std::string originalPath) {
    AAFTimeline timeline = testing::smallTimeline();
    timeline.sourceAAF = project / "Reel.aaf";
    timeline.essences.front().channelCount = 1;
    timeline.essences.front().originalPath = std::move(originalPath);
    // Only the first event is kept, so its duration alone decides how many frames the essence must
    // have.
    timeline.events.resize(1);
    timeline.events.front().duration = AAFRational(1240, 48000);
    return timeline;
}

TEST(AAFEssenceResolutionChecks, RateChannelsAndLength) {
    testing::TempDir dir;
    writeResolutionWav(dir / "a.wav", 48000, 1000);
    AAFSourceEssence essence;
    essence.id = "s";
    essence.channelCount = 1;
    struct Case {
        AAFRational declared;
        bool accepted;
        const char* reason;
    };
    // The declared rate may be fractional: 240002/5 is 48000.4 and is accepted for a 48000 Hz
    // file, while 240003/5 is 48000.6 and is not. The reason prints the declared rate without its
    // fraction.
    for (const Case& c : {Case{AAFRational(240002, 5), true, ""},
                          Case{AAFRational(240003, 5), false, "sample rate 48000 != declared 48000"},
                          Case{AAFRational(44100), false, "sample rate 48000 != declared 44100"}}) {
        essence.sampleRate = c.declared;
        const SourceCheck check = verifySource(dir / "a.wav", essence, 1000, false);
        EXPECT_EQ(check.accepted, c.accepted) << c.declared.description();
        EXPECT_EQ(check.reason, c.reason);
    }
    essence.sampleRate = AAFRational(48000);
    // The same shortfall is treated in two ways. As external media the file is refused; as
    // embedded media it is accepted and the missing 1240 - 1000 = 240 frames are reported, because
    // there is no other copy to search for.
    EXPECT_EQ(verifySource(dir / "a.wav", essence, 1240, false).reason, "source too short: 1000 frames, requires 1240");
    const SourceCheck shortEmbedded = verifySource(dir / "a.wav", essence, 1240, true);
    EXPECT_TRUE(shortEmbedded.accepted);
    EXPECT_EQ(shortEmbedded.missingFrames, 240);
    essence.channelCount = 2;
    // Zero required frames keep the length check out of the way, so the channel count is what
    // fails.
    EXPECT_EQ(verifySource(dir / "a.wav", essence, 0, false).reason, "channel count 1 != declared 2");
    essence.channelCount = 1;
    testing::writeText(dir / "text.wav", "not audio");
    // rfind with position 0 tests for a prefix. The text inside the parentheses describes the read
    // error and is left open.
    EXPECT_EQ(verifySource(dir / "text.wav", essence, 0, false).reason.rfind("not readable as audio (", 0), 0u);

    // Links are followed by default. The last argument set to false refuses them, even though the
    // file behind this one is valid.
    std::filesystem::create_symlink(dir / "a.wav", dir / "link.wav");
    EXPECT_TRUE(verifySource(dir / "link.wav", essence, 10, false).accepted);
    EXPECT_EQ(verifySource(dir / "link.wav", essence, 10, true, false).reason, "not a regular file");
}

TEST(AAFEssenceResolutionNames, RecordedPathsAndNormalisedNames) {
    AAFSourceEssence essence;
    // Backslashes separate folders whatever system the test runs on, and percent escapes are
    // decoded, so "Take%201.wav" gives "Take 1.wav".
    essence.originalPath = "C:\\Media\\Take%201.wav";
    EXPECT_EQ(originalFileName(essence), std::optional<std::string>("Take 1.wav"));
    // A trailing slash does not produce an empty name; the last non-empty part is used.
    essence.originalPath = "/a/b/";
    EXPECT_EQ(originalFileName(essence), std::optional<std::string>("b"));
    essence.originalPath = "";
    EXPECT_FALSE(originalFileName(essence));
    // Normalising keeps letters and digits in lower case and drops everything else, including the
    // dot before the extension. A name made of punctuation alone becomes empty.
    EXPECT_EQ(normalizedFileName("Dialog_01 (2).WAV"), "dialog012wav");
    EXPECT_EQ(normalizedFileName("--.--"), "");
}

TEST(AAFEssenceResolutionSearch, ExactNormalisedAndAmbiguousCandidates) {
    testing::TempDir dir;
    // The recorded name decodes to "Dialog 01.wav" and the file on disk is "dialog 01.WAV". A
    // difference in case alone still counts as an exact match, so the normalised counter stays at
    // zero.
    AAFTimeline exact = resolutionTimeline(dir.path(), "D:\\Audio\\Dialog%2001.wav");
    writeResolutionWav(dir / "media" / "dialog 01.WAV", 48000, 2000);
    EssenceResolution found = resolveEssences(exact, {dir.path()}, std::nullopt, dir / "essences");
    EXPECT_EQ(found.resolvedNames, std::vector<std::string>{"Dialog 01.wav"});
    EXPECT_EQ(found.viaNormalizedNameCount, 0);
    EXPECT_EQ(exact.essences.front().fileURL, dir / "media" / "dialog 01.WAV");

    testing::TempDir other;
    AAFTimeline normalized = resolutionTimeline(other.path(), "D:\\Audio\\Dialog%2001.wav");
    // "Dialog 01.wav" and "Dialog-01.wav" agree only once both are reduced to "dialog01wav". Such
    // weaker matches are counted separately.
    writeResolutionWav(other / "Dialog-01.wav", 48000, 2000);
    found = resolveEssences(normalized, {other.path()}, std::nullopt, other / "essences");
    EXPECT_EQ(found.viaNormalizedNameCount, 1);
    EXPECT_EQ(normalized.essences.front().fileURL, other / "Dialog-01.wav");

    // A name recorded decomposed (as macOS applications record names) is the file's stored composed.
    testing::TempDir accented;
    // The recorded name spells the accent as e plus U+0301 and the file uses the single character
    // U+00E9. The counter of zero below shows that the two are equal in the exact comparison
    // already.
    AAFTimeline decomposed = resolutionTimeline(accented.path(), "/Volumes/Gone/cafe\u0301.wav");
    writeResolutionWav(accented / "media" / "caf\u00e9.wav", 48000, 2000);
    found = resolveEssences(decomposed, {accented.path()}, std::nullopt, accented / "essences");
    EXPECT_EQ(found.viaNormalizedNameCount, 0);
    EXPECT_EQ(decomposed.essences.front().fileURL, accented / "media" / "caf\u00e9.wav");

    testing::TempDir twice;
    writeResolutionWav(twice / "x" / "take1.wav", 48000, 2000);
    writeResolutionWav(twice / "y" / "take1.wav", 48000, 2000);
    // Both files pass every check, so there is no ground for preferring one. The essence stays
    // unresolved and a message gives the number of candidates.
    AAFTimeline ambiguous = resolutionTimeline(twice.path(), "take1.wav");
    found = resolveEssences(ambiguous, {twice.path()}, std::nullopt, twice / "essences");
    EXPECT_EQ(found.unresolvedNames, std::vector<std::string>{"take1.wav"});
    EXPECT_EQ(found.candidateMessages, std::vector<std::string>{"ambiguous: 2 verified candidates (take1.wav, take1.wav)"});

    // Overwriting one file at 44100 Hz makes it fail verification. Ambiguity is judged among
    // verified candidates only, so the other file is now taken and the refusal is still reported.
    writeResolutionWav(twice / "y" / "take1.wav", 44100, 2000);
    AAFTimeline oneGood = resolutionTimeline(twice.path(), "take1.wav");
    found = resolveEssences(oneGood, {twice.path()}, std::nullopt, twice / "essences");
    EXPECT_EQ(oneGood.essences.front().fileURL, twice / "x" / "take1.wav");
    EXPECT_EQ(found.candidateMessages, std::vector<std::string>{"take1.wav: sample rate 44100 != declared 48000"});

    // With no recorded path there is no file name to search for, and the essence is reported under
    // its source name.
    AAFTimeline nameless = resolutionTimeline(twice.path(), "");
    nameless.essences.front().sourceName = "Dialog A";
    EXPECT_EQ(resolveEssences(nameless, {twice.path()}, std::nullopt, twice / "essences").unresolvedNames,
              std::vector<std::string>{"Dialog A"});
}

// A chosen folder that holds the named file at another rate: used, read at its
// own rate from the same times, when it is otherwise what the project needs;
// else named with what it holds and why it is not used.
TEST(AAFEssenceResolutionSearch, MediaAtAnotherRateIsReadAtItsOwnRateOrExplained) {
    using Reason = AAFUnusedMedium::Reason;
    struct Case {
        const char* name;
        // A rate of 0 marks the case whose file holds text and no audio.
        int rate;
        std::int64_t frames;
        int channels;
        std::optional<Reason> unused;  // none: used
    };
    // The clip plays one second from 0.1 s: 48510 frames of a 44.1 kHz file.
    for (const Case& c : {Case{"whole", 44100, 48510, 1, std::nullopt}, Case{"one frame short", 44100, 48509, 1, Reason::tooShort},
                          Case{"stereo", 44100, 60000, 2, Reason::channelCount},
                          Case{"not audio", 0, 0, 1, Reason::unreadable}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir / "media" / "take.wav";
        if (c.rate > 0) {
            writeResolutionWav(file, c.rate, c.frames, c.channels);
        } else {
            std::filesystem::create_directories(file.parent_path());
            testing::writeText(file, "not audio");
        }
        AAFTimeline timeline = resolutionTimeline(dir / "project", "C:\\Audio\\take.wav");
        // Sample 4800 at the declared 48000 Hz is 0.1 s. With one second of playing time the file
        // must reach 1.1 s, which is 1.1 * 44100 = 48510 frames.
        timeline.events.front().sourceStartSample = 4800;
        timeline.events.front().duration = AAFRational(1);
        // The media folder is passed twice: as one of the places to search and, in the third
        // argument, as the folder that was chosen.
        const EssenceResolution found =
            resolveEssences(timeline, {dir / "media", dir / "project"}, dir / "media", dir / "essences");
        const AAFSourceEssence& essence = timeline.essences.front();
        if (!c.unused) {
            EXPECT_EQ(essence.fileURL, file);
            // The essence's rate and the clip's start have to change together. Start 4800 becomes
            // 4800 * 44100 / 48000 = 4410, still 0.1 s; left at 4800, the clip would begin at
            // about 0.109 s of the file.
            EXPECT_EQ(essence.sampleRate, AAFRational(44100));
            EXPECT_EQ(timeline.events.front().sourceStartSample, 4410);
            EXPECT_EQ(found.ownRateNotes, std::vector<std::string>{"take.wav: 44100 Hz where 48000 Hz is declared"});
            EXPECT_TRUE(found.candidateMessages.empty()) << found.candidateMessages.front();
            EXPECT_TRUE(found.unusedMedia.empty());
            continue;
        }
        // A refused file leaves the timeline as it was: no file set, the declared rate kept and
        // the start not converted.
        EXPECT_FALSE(essence.fileURL);
        EXPECT_EQ(essence.sampleRate, AAFRational(48000));
        EXPECT_EQ(timeline.events.front().sourceStartSample, 4800);
        ASSERT_EQ(found.unusedMedia.size(), 1u);
        const AAFUnusedMedium& medium = found.unusedMedia.front().second;
        EXPECT_EQ(medium.file, file);
        EXPECT_EQ(medium.reason, *c.unused) << medium.description();
        EXPECT_EQ(medium.sampleRate, c.rate);
        EXPECT_EQ(medium.declaredSampleRate, 48000);
        EXPECT_EQ(medium.declaredChannels, 1);
        // Channel count and length are known only for files that could be decoded, so the text
        // file skips these checks.
        if (c.rate > 0) {
            EXPECT_EQ(medium.channels, c.channels);
            EXPECT_DOUBLE_EQ(medium.seconds, double(c.frames) / c.rate);
            EXPECT_DOUBLE_EQ(medium.requiredSeconds, 48510.0 / 44100);
        }
    }

    // Two of them at other rates: neither is guessed at.
    testing::TempDir dir;
    // The clip needs only about 0.026 s and both files are longer than a second, so nothing but
    // their number keeps them from being used.
    writeResolutionWav(dir / "media" / "x" / "take.wav", 44100, 50000);
    writeResolutionWav(dir / "media" / "y" / "take.wav", 32000, 40000);
    AAFTimeline timeline = resolutionTimeline(dir / "project", "take.wav");
    const EssenceResolution found = resolveEssences(timeline, {dir / "media"}, dir / "media", dir / "essences");
    EXPECT_FALSE(timeline.essences.front().fileURL);
    EXPECT_EQ(found.candidateMessages.back(), "ambiguous: 2 candidates at another rate (take.wav, take.wav)");
    ASSERT_EQ(found.unusedMedia.size(), 2u);
    for (const auto& [index, medium] : found.unusedMedia) EXPECT_EQ(medium.reason, AAFUnusedMedium::Reason::ambiguous);
}

TEST(AAFEssenceResolutionSearch, FoundElsewhereIsDroppedAndSearchedAgain) {
    testing::TempDir dir;
    writeResolutionWav(dir / "found" / "take.wav", 48000, 2000);
    AAFTimeline timeline = resolutionTimeline(dir.path(), "/nowhere/take.wav");
    // The preset file is not at the recorded path /nowhere/take.wav, so it is not simply kept. The
    // same file comes back through the search by name, which is why it is listed among the
    // resolved names.
    timeline.essences.front().fileURL = dir / "found" / "take.wav";
    const EssenceResolution result = resolveEssences(timeline, {dir.path()}, std::nullopt, dir / "essences");
    EXPECT_EQ(result.resolvedNames, std::vector<std::string>{"take.wav"});
    EXPECT_EQ(timeline.essences.front().fileURL, dir / "found" / "take.wav");

    // A short external file is refused and searched for.
    writeResolutionWav(dir / "short" / "s.wav", 48000, 1000);
    // The recorded path and the preset file agree here, so the file is checked directly, and it
    // fails on length.
    AAFTimeline shortOne = resolutionTimeline(dir.path(), (dir / "short" / "s.wav").string());
    shortOne.essences.front().fileURL = dir / "short" / "s.wav";
    const EssenceResolution refused = resolveEssences(shortOne, {dir.path()}, std::nullopt, dir / "essences");
    // Only the first message is compared, since the search that follows may add messages of its
    // own.
    EXPECT_EQ(refused.candidateMessages.front(), "resolved essence[0]: source too short: 1000 frames, requires 1240");
    EXPECT_FALSE(shortOne.essences.front().fileURL);
}

TEST(AAFEssenceResolutionSearch, EmbeddedShortfallsAndPlantedLinks) {
    testing::TempDir dir;
    writeResolutionWav(dir / "essences" / "0.wav", 48000, 1000);
    AAFTimeline timeline = resolutionTimeline(dir.path(), "");
    timeline.essences.front().embedded = true;
    timeline.essences.front().fileURL = dir / "essences" / "0.wav";
    // No search folders are given, because embedded media is taken from the folder in the last
    // argument. The shortfall of 240 frames at 48000 Hz is the 0.005 s in the note, and it does
    // not fail the import.
    EssenceResolution result = resolveEssences(timeline, {}, std::nullopt, dir / "essences");
    EXPECT_TRUE(result.structuralFailures.empty());
    EXPECT_EQ(result.notes,
              std::vector<std::string>{"essence[0]: 240 frame(s) (0.005 s) missing at the end; rendered as silence"});

    // The link lies in the right folder and points at a file that was accepted just before, yet it
    // is refused: embedded media has to be a regular file itself.
    std::filesystem::create_symlink(dir / "essences" / "0.wav", dir / "essences" / "1.wav");
    timeline.essences.front().fileURL = dir / "essences" / "1.wav";
    result = resolveEssences(timeline, {}, std::nullopt, dir / "essences");
    EXPECT_EQ(result.structuralFailures, std::vector<std::string>{"essence[0]: not a regular file"});

    // An embedded essence with no file fails at once; it is not looked up by name.
    timeline.essences.front().fileURL.reset();
    EXPECT_EQ(resolveEssences(timeline, {}, std::nullopt, dir / "essences").structuralFailures,
              std::vector<std::string>{"essence[0]: source unavailable"});
}

// Embedded media that ends inside a clip (1,000 samples where it plays 1,240) ends the clip
// there, its level line kept over what it still plays, so that the render softens the clip
// where its sound stops; a clip's own fade out stays where it lies, as do clips that end
// within the media or start past its end.
TEST(AAFEssenceResolutionSearch, ClipsOfEmbeddedMediaThatEndsInsideThemEndWithIt) {
    testing::TempDir dir;
    writeResolutionWav(dir / "essences" / "0.wav", 48000, 1000);
    AAFTimeline timeline = resolutionTimeline(dir.path(), "");
    timeline.essences.front().embedded = true;
    timeline.essences.front().fileURL = dir / "essences" / "0.wav";
    const AAFClipEvent plain = timeline.events.front();
    // The envelope's times are fractions of the clip, from 0 at its start to 1 at its end.
    // Shortening a clip without adjusting them would squeeze the whole line into the shorter span.
    const auto line = AAFAutomationEnvelope{AAFAutomationInterpolation::linear(), {{AAFRational(0), 0.5}, {AAFRational(1), 1.0}}};
    // Start and length are in samples, and kept is the length expected afterwards. "within" ends
    // exactly at 100 + 900 = 1000, the last sample available, and so is not cut; "after the end"
    // starts at 1000 and has nothing that could be kept.
    struct Case {
        const char* name;
        std::int64_t start, length;
        bool fadeOut;
        std::int64_t kept;
    } cases[] = {{"past the end", 0, 1240, false, 1000},
                 {"faded out", 0, 1240, true, 1240},
                 {"within", 100, 900, false, 900},
                 {"after the end", 1000, 240, false, 240}};
    timeline.events.clear();
    for (const Case& c : cases) {
        AAFClipEvent event = plain;
        event.id = c.name;
        event.sourceStartSample = c.start;
        event.duration = AAFRational(c.length, 48000);
        event.clipGainAutomation = line;
        if (c.fadeOut) event.fadeOut = AAFFade{AAFFade::Direction::fadeOut, AAFRational(1, 100), AAFAutomationInterpolation::linear(), {}, {}};
        timeline.events.push_back(event);
    }
    const EssenceResolution result = resolveEssences(timeline, {}, std::nullopt, dir / "essences");
    EXPECT_TRUE(result.structuralFailures.empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Clips are matched to their cases by index, which holds only while the resolver neither
        // reorders nor removes events.
        const AAFClipEvent& event = timeline.events[i];
        EXPECT_EQ(event.duration, AAFRational(cases[i].kept, 48000));
        // The line's level at each sample it still plays is the one it had there.
        ASSERT_TRUE(event.clipGainAutomation);
        // For the first case at n = 1000, the new line's end must equal the old line at 1000 /
        // 1240, about 0.806, which is a level of about 0.903 and not 1.0.
        for (const std::int64_t n : {std::int64_t(0), cases[i].kept / 2, cases[i].kept})
            EXPECT_NEAR(event.clipGainAutomation->value(static_cast<double>(n) / static_cast<double>(cases[i].kept)),
                        line.value(static_cast<double>(n) / static_cast<double>(cases[i].length)), 1e-9);
    }
}

TEST(AAFEssenceResolutionSearch, IndexStopsAtItsFileLimit) {
    testing::TempDir dir;
    const auto tree = dir / "tree";
    std::filesystem::create_directories(tree);
    // Each temporary stream creates an empty file and closes it at the end of the statement, so
    // the loop does not pile up open handles.
    for (int i = 0; i < mediaIndexFileLimit; ++i) std::ofstream(tree / ("f" + std::to_string(i)));
    std::ofstream(tree / ".hidden");
    EssenceResolution resolution;
    // Exactly the limit is still a complete index; only one visible file more cuts it off.
    EXPECT_TRUE(buildMediaIndex({tree}, resolution).complete) << "hidden files do not count";
    std::ofstream(tree / "one-more");
    // The same resolution object is used again, so the single message expected below also shows
    // that the first, complete build added none.
    const MediaIndex index = buildMediaIndex({tree}, resolution);
    EXPECT_FALSE(index.complete);
    EXPECT_EQ(resolution.candidateMessages, std::vector<std::string>{"media index truncated at 20000 files below tree"});

    // This file would match on its own. A cut-off index could miss a second take.wav and make an
    // ambiguous name look unique, so the essence stays unresolved.
    writeResolutionWav(tree / "take.wav", 48000, 2000);
    AAFTimeline timeline = resolutionTimeline(dir.path(), "take.wav");
    const EssenceResolution result = resolveEssences(timeline, {tree}, std::nullopt, dir / "essences");
    EXPECT_EQ(result.unresolvedNames, std::vector<std::string>{"take.wav"}) << "an incomplete index is never searched";
}


// A crafted project can make the reader tool report any path as found media.
// Nothing outside the project's places is opened: the essence counts as
// having no file, and the places are searched by name instead.
TEST(AAFEssenceResolutionConfinement, ReportedFilesOutsideTheProjectsPlacesAreNeverOpened) {
    testing::TempDir dir;
    const auto project = dir / "project";
    writeResolutionWav(dir / "elsewhere" / "take.wav", 48000, 2000);
    std::filesystem::create_directories(project);
    std::filesystem::create_symlink(dir / "elsewhere" / "take.wav", project / "link.wav");
    // With an error_code the iterator comes out empty when the folder cannot be opened, and the
    // assertion below then reports the cause in place of an exception.
    std::error_code none;
    std::filesystem::path shared;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share", none))
        if (entry.is_regular_file(none)) {
            shared = entry.path();
            break;
        }
    ASSERT_FALSE(shared.empty()) << "no file under /usr/share";
    // The four paths leave the project in different ways: two absolute paths, a link inside the
    // project that leads out, and a path that begins with the project folder but climbs out
    // through "..". Comparing the beginning of the path text would let the last two through, so
    // the resolved location has to be judged.
    for (const std::filesystem::path& reported : {std::filesystem::path("/proc/self/environ"), shared,
                                                 project / "link.wav", project / ".." / "elsewhere" / "take.wav"}) {
        SCOPED_TRACE(reported.string());
        // The recorded path is the same as the reported one, so agreement between the two does not
        // admit a file.
        AAFTimeline timeline = resolutionTimeline(project, reported.string());
        timeline.essences.front().fileURL = reported;
        const EssenceResolution result = resolveEssences(timeline, {project}, std::nullopt, project / "essences");
        EXPECT_FALSE(timeline.essences.front().fileURL);
        EXPECT_EQ(result.candidateMessages,
                  std::vector<std::string>{"resolved essence[0]: outside the project's media folders"});
        // The search by name that follows finds nothing usable either. For link.wav it meets the
        // link in the project folder, which still leads outside.
        EXPECT_EQ(result.unresolvedNames, std::vector<std::string>{reported.filename().string()});

        // The same as embedded media: the import fails without reading it.
        timeline.essences.front().embedded = true;
        // The call above cleared the file, so it must be set again before the embedded case.
        timeline.essences.front().fileURL = reported;
        EXPECT_EQ(resolveEssences(timeline, {project}, std::nullopt, project / "essences").structuralFailures,
                  std::vector<std::string>{"essence[0]: outside the project's media folders"});
    }

    // An essence no audible clip reads keeps no outside file either: its
    // version would be taken from it later.
    AAFTimeline muted = resolutionTimeline(project, "/proc/self/environ");
    muted.events.front().clipMuted = true;
    muted.essences.front().fileURL = "/proc/self/environ";
    // The result is ignored because only the cleared file matters for a muted clip.
    resolveEssences(muted, {project}, std::nullopt, project / "essences");
    EXPECT_FALSE(muted.essences.front().fileURL);

    // Embedded media the reader extracted are read where it put them.
    writeResolutionWav(project / "essences" / "0.wav", 48000, 2000);
    AAFTimeline embedded = resolutionTimeline(project, "");
    embedded.essences.front().embedded = true;
    embedded.essences.front().fileURL = project / "essences" / "0.wav";
    EXPECT_TRUE(resolveEssences(embedded, {project}, std::nullopt, project / "essences").structuralFailures.empty());
    EXPECT_EQ(embedded.essences.front().fileURL, project / "essences" / "0.wav");
}

// Paths as editing applications on other systems record them: the file is
// found by its name in the project's places, never at the path itself.
TEST(AAFEssenceResolutionNames, RecordedURLsOfOtherSystems) {
    struct Case {
        const char* recorded;
        const char* name;
    };
    // The host part of a URL is not part of the name, and escapes are decoded whether their hex
    // digits are upper or lower case. %C3%A9 is the UTF-8 form of U+00E9. A plain relative path
    // goes through the same function.
    for (const Case& c : {Case{"file:///c%3a/Users/user/Desktop/res/1000hz-18dbs16b44.1k.wav", "1000hz-18dbs16b44.1k.wav"},
                          Case{"file:///D%3A/Avid%20MediaFiles/MXF/1/A1000hz.65A40B55B067A.mxf", "A1000hz.65A40B55B067A.mxf"},
                          Case{"file://localhost/C:/Users/user/Desktop/res/5.1-SMPTE.wav", "5.1-SMPTE.wav"},
                          Case{"file://si.example/process/Utilisateurs/Adrien%20G/res/B%C3%A9b%C3%A9.wav", "B\u00e9b\u00e9.wav"},
                          Case{"../res/1000hz.wav", "1000hz.wav"}}) {
        AAFSourceEssence essence;
        essence.originalPath = c.recorded;
        EXPECT_EQ(originalFileName(essence), std::optional<std::string>(c.name)) << c.recorded;
    }
    testing::TempDir dir;
    writeResolutionWav(dir / "media" / "take.wav", 48000, 10);
    AAFTimeline timeline = resolutionTimeline(dir.path(), "");
    // A reference into the timeline, so each recorded path set below is also what the timeline
    // holds when it is passed along.
    AAFSourceEssence& essence = timeline.essences.front();
    // An empty host and "localhost" both mean this machine, so the path in the URL can be compared
    // with the local file. The file's 10 frames would be too few for the clip, which does not
    // matter because only paths are compared.
    for (const std::string& url : {"file://" + (dir / "media" / "take.wav").string(),
                                   "file://localhost" + (dir / "media" / "take.wav").string()}) {
        essence.originalPath = url;
        EXPECT_TRUE(matchesOriginalPath(dir / "media" / "take.wav", essence, timeline)) << url;
    }
    // The path is identical, but it lies on another host and so does not name the local file.
    essence.originalPath = "file://otherhost" + (dir / "media" / "take.wav").string();
    EXPECT_FALSE(matchesOriginalPath(dir / "media" / "take.wav", essence, timeline));
}

}  // namespace
}  // namespace tarvello
