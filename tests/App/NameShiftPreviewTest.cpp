// The renaming preview's plan of outputs: names before renaming, folders and
// the names already in them; and the sources the workspace would process.
#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/NameShiftPreview.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Platform/Files/FileOps.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Sources = NameShiftPreviewSources;

// The "48k" suffix part reaches an output name only when the options ask for technical tokens, so
// the same plan gives "Mix 3" or "Mix 3_48k" depending on the switch.
AudioConversionPlan wavPlan() {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.fileExtension = "wav";
    plan.suffixParts = {"48k"};
    return plan;
}

// The date is taken anew at each call; the expected names below contain no date, so they don't
// depend on when the test runs.
OutputPlanner::NameOptions technicalOptions(bool technical) {
    OutputPlanner::NameOptions options;
    options.technical = technical;
    options.date = std::chrono::system_clock::now();
    return options;
}

TEST(NameShiftPreviewPlan, OutputsFoldersAndTheNamesAlreadyThere) {
    testing::TempDir dir;
    testing::writeText(dir / "Mix 3.wav", "");
    // This name matches the technical output "Mix 3_48k.wav" except for its case, which is what
    // the key lookups below rely on.
    testing::writeText(dir / "MIX 3_48K.wav", "");
    testing::writeText(dir / "Stems/Take 4.wav", "");
    Sources sources;
    // The second item carries a list of further files, which adds "Stack-Sum" to its technical
    // name. The third repeats the first to show that duplicates are neither merged nor numbered.
    sources.items = {
        Sources::Export{dir / "Mix 3.wav", wavPlan(), std::nullopt},
        Sources::Export{dir / "Stems/Take 4.wav", wavPlan(), std::vector<fs::path>{dir / "Stems/fx.wav"}},
        Sources::Export{dir / "Mix 3.wav", wavPlan(), std::nullopt},
    };
    const auto plain = sources.plan(technicalOptions(false));
    ASSERT_EQ(plain.outputs.size(), 3u);
    EXPECT_EQ(plain.outputs[0].name, "Mix 3");
    EXPECT_EQ(plain.outputs[1].name, "Take 4") << "no technical token without the switch";
    EXPECT_EQ(plain.outputs[2].name, "Mix 3") << "two outputs of one name are both planned";
    EXPECT_EQ(plain.outputs[0].folder, dir.path());
    EXPECT_EQ(plain.outputs[1].folder, dir / "Stems");
    EXPECT_EQ(plain.outputs[0].fileExtension, "wav");
    EXPECT_EQ(plain.outputs[0].context.audio, "Mix 3");
    EXPECT_FALSE(plain.outputs[0].context.video);
    ASSERT_EQ(plain.sources.size(), 3u);
    // Sources run parallel to outputs: index 1 here describes the file that output 1 is made from.
    EXPECT_EQ(plain.sources[1], (NameShiftPreviewPlan::Source{dir / "Stems/Take 4.wav", std::nullopt, true}));
    // Existing names are stored as keys, grouped by folder. A lookup has to build its key with
    // nameKey for that same folder, because the folder decides whether case counts.
    EXPECT_TRUE(plain.existing.at(dir.path()).count(plain.nameKey("MIX 3_48K.wav", dir.path())));
    EXPECT_TRUE(plain.caseSensitiveFolders.count(dir.path()));
    // This holds only where the temporary folder is on a case-sensitive volume: "MIX 3_48K.wav" is
    // there, "Mix 3_48k.wav" is not.
    EXPECT_FALSE(plain.existing.at(dir.path()).count(plain.nameKey("Mix 3_48k.wav", dir.path())))
        << "this volume tells case apart";
    // Three sources lie in two folders, the root and "Stems", so the listing has one entry per
    // folder, not per source.
    EXPECT_EQ(plain.existingInSourceFolders.size(), 2u);
    // Planning the same input again gives a new id, so equal ids mean the same planning run and
    // not merely equal content.
    EXPECT_NE(sources.plan(technicalOptions(false)).id, plain.id);

    const auto technical = sources.plan(technicalOptions(true));
    EXPECT_EQ(technical.outputs[0].name, "Mix 3_48k");
    EXPECT_EQ(technical.outputs[1].name, "Take 4_48k_Stack-Sum");

    // A custom folder holds every output; the sources' folders are still listed.
    Sources custom = sources;
    custom.folder = dir / "missing folder";
    const auto elsewhere = custom.plan(technicalOptions(false));
    for (const auto& output : elsewhere.outputs) EXPECT_EQ(output.folder, dir / "missing folder");
    // The missing folder still gets its entry, with no names in it, so a lookup by output folder
    // finds something even before the folder exists.
    ASSERT_EQ(elsewhere.existing.size(), 1u);
    EXPECT_TRUE(elsewhere.existing.begin()->second.empty());
    EXPECT_FALSE(elsewhere.caseSensitiveFolders.count(dir / "missing folder"));
    EXPECT_EQ(elsewhere.existingInSourceFolders.size(), 2u);
    // A folder not known to be case-sensitive gets keys that ignore case, so "A.wav" and "a.wav"
    // count as a clash there.
    EXPECT_EQ(elsewhere.nameKey("A.wav", dir / "missing folder"), elsewhere.nameKey("a.wav", dir / "missing folder"));

    EXPECT_TRUE(Sources{}.plan(technicalOptions(true)).outputs.empty());
    std::stop_source stop;
    stop.request_stop();
    // A stop requested before planning gives an empty plan, not a partial one.
    EXPECT_TRUE(sources.plan(technicalOptions(true), stop.get_token()).outputs.empty());
}

TEST(NameShiftPreviewPlan, PicturesAndWorkFiles) {
    testing::TempDir dir;
    // This folder lies under the shared work folder, outside the TempDir, so the test removes it
    // itself at the end. The UUID keeps runs apart.
    const fs::path work = audioListWorkFolder() / makeUUIDString();
    testing::writeText(work / "Stem.wav", "");
    Sources sources;
    // Neither file is created: the output names come from the paths alone.
    Sources::Replace plain{dir / "Spot 30.mov", dir / "Mix.wav"};
    Sources::Replace versioned = plain;
    versioned.versionAutomation = true;
    // An empty version still counts as version naming: the result is "Spot 30", not the audio name
    // "Mix" that the plain replacement gets. With "V2" it becomes "Spot 30_V2".
    versioned.audioVersion = "";
    Sources::Replace withVersion = versioned;
    withVersion.audioVersion = "V2";
    Sources::Replace shared = plain;
    shared.oneToMany = true;
    sources.items = {plain, versioned, withVersion, shared, Sources::Export{work / "Stem.wav", wavPlan(), std::nullopt}};
    const auto plan = sources.plan(technicalOptions(false));
    ASSERT_EQ(plan.outputs.size(), 5u);
    EXPECT_EQ(plan.outputs[0].name, "Mix");
    EXPECT_EQ(plan.outputs[0].context.video, "Spot 30");
    EXPECT_EQ(plan.outputs[1].name, "Spot 30") << "no version: the picture's name alone";
    EXPECT_EQ(plan.outputs[2].name, "Spot 30_V2");
    // With one audio for several pictures the name must hold both parts; their order and separator
    // are left open here.
    EXPECT_NE(plan.outputs[3].name.find("Spot 30"), std::string::npos);
    EXPECT_NE(plan.outputs[3].name.find("Mix"), std::string::npos);
    EXPECT_FALSE(plan.sources[0]) << "a picture output renames no source";
    EXPECT_FALSE(plan.sources[4]) << "work files are never renamed";
    EXPECT_TRUE(plan.existingInSourceFolders.empty());
    fs::remove_all(work);
}

TEST(NameShiftPreviewSources, WhatTheWorkspaceWouldWrite) {
    testing::TempDir dir;
    auto state = testing::makeState();
    EXPECT_TRUE(state->nameShiftPreviewSources().items.empty());

    state->referenceVideo.set(testing::mediaFile(dir / "Film.mov", 25.0));
    state->audioFiles.set({testing::audioMedia(dir / "a.wav"), testing::audioMedia(dir / "b.wav"),
                           testing::audioMedia(dir / "c.wav")});
    // Of the three listed files, b is already processed and c is reserved for a start, so a alone
    // is left to pair with the film.
    state->processedAudioURLs.set({dir / "b.wav"});
    state->startreservierungen.set({dir / "c.wav"});
    const auto sources = state->nameShiftPreviewSources();
    ASSERT_EQ(sources.items.size(), 1u);
    const auto& item = std::get<Sources::Replace>(sources.items[0]);
    EXPECT_EQ(item.video, dir / "Film.mov");
    EXPECT_EQ(item.audio, dir / "a.wav");
    EXPECT_EQ(item.format, AudioFormatOption::keepOriginal) << "no settings";
    // Asking twice without a change gives equal sources, so a caller can compare them to see
    // whether anything changed.
    EXPECT_EQ(state->nameShiftPreviewSources(), sources);

    state->referenceVideo.set(std::nullopt);
    EXPECT_TRUE(state->nameShiftPreviewSources().items.empty()) << "audio only, without settings";
}

}  // namespace
}  // namespace tarvello
