// The recovery descriptor and the values it carries, in their stored JSON forms.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Crypto/Base64.h"
#include "Platform/Files/Bookmark.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"
#include "RecoveryFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Fills the descriptor with values that differ from a plain media job, so that a field lost in
// coding shows up as a difference. A new descriptor field belongs here too, or the round trip
// below does not cover it.
JobRecoveryDescriptor everyField(const fs::path& folder) {
    JobRecoveryDescriptor job = testing::mediaJob(folder / "mix.wav", {folder / "stem 1.wav", folder / "stem 2.wav"});
    job.family = JobRecoveryDescriptor::Family::replaceAudio;
    // 250 does not fit a signed byte, so a coding that went through signed values would show.
    job.sourceVideo = JobRecoverySource{(folder / "picture.mov").string(), std::vector<std::uint8_t>{1, 2, 3, 250}};
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::aac(256);
    plan.sampleRate = 48000;
    plan.fileExtension = "m4a";
    plan.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, true, "R128"};
    job.audioPlan = plan;
    job.videoPlan = VideoConversionPlan{VideoConversionPlan::Codec::proRes422, VideoConversionPlan::Size{1920, 1080},
                                        std::nullopt, 25.0, "PRORES-422-HD25"};
    job.lengthResolution = LengthResolution::fadeOutAudio(250);
    // The sum is 0.30000000000000004, not 0.3. It survives only if the stored text keeps the full
    // precision of a double.
    job.audioStartOffset = 0.1 + 0.2;
    job.extractVariant = ExtractAudioVariant::insertsAndLoudness;
    job.isStackSum = true;
    InsertsConfig chain{true, InsertsConfig::defaultSlots()};
    chain.slots[1].component = AudioUnitID{0x61756678, 0x6c6d7472, 1634758764};
    chain.slots[1].name = "Limiter";
    // The lowest and the highest byte value; the leading zero would end the data early if it were
    // handled as a C string.
    chain.slots[1].stateData = std::vector<std::uint8_t>{0, 255};
    job.stackSumInsertsConfig = chain;
    job.stackSumRouting = StackSumRouting{true, false};
    job.zizurOrerQuality = ZizurOrerQuality::precise;
    job.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::sevenOne, VadeziUpmixStyle::cinematic, true};
    job.duckSpeechTrackIndices = std::vector<std::int64_t>{1};
    job.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(folder / makeUUIDString(), {"/media/a.wav"}));
    return job;
}

TEST(RecoveryDescriptor, EveryFieldSurvivesItsStoredForm) {
    TempDir folder;
    const JobRecoveryDescriptor job = everyField(folder.path());
    const std::string text = encodeJobRecoveryDescriptor(job).dump();
    EXPECT_EQ(decodeJobRecoveryDescriptor(json::parse(text)), job);
    // Absent optionals, such as the video plan's scale factor, have to be left out and not written
    // as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Fixes the order of the first keys in the text, which comparing parsed values would not
    // notice.
    EXPECT_TRUE(text.starts_with(R"({"id":")" + job.id + R"(","family":"replaceAudio","displayName":)")) << text;
    // Names that are not UTF-8 keep their bytes.
    const JobRecoveryDescriptor odd =
        testing::mediaJob(folder.path() / "take\xff" / "bad\xff\xfename.wav", {folder.path() / "stem \xe9.wav"});
    // dump() throws by default on strings that are not valid UTF-8, so the encoder has to store
    // these names in another form for this line to pass.
    EXPECT_EQ(decodeJobRecoveryDescriptor(json::parse(encodeJobRecoveryDescriptor(odd).dump())), odd);
    // Any field changed makes another descriptor.
    JobRecoveryDescriptor moved = job;
    // Changes a bookmark inside the second track, which shows that equality reaches into nested
    // values.
    moved.additionalTracks[1].bookmark = std::vector<std::uint8_t>{9};
    EXPECT_NE(moved, job);
}

TEST(RecoveryDescriptor, OptionalsStayOutAndRequiredKeysAreRequired) {
    const JobRecoveryDescriptor job = testing::mediaJob("/in/a.wav");
    // Converting to plain json gives up the key order, so the checks here look at content alone.
    const json coded = json(encodeJobRecoveryDescriptor(job));
    EXPECT_EQ(coded["sourceAudio"], json::parse(R"({"path":"/in/a.wav"})"));
    EXPECT_EQ(coded.size(), 8u);  // id, family, displayName, sourceAudio, outputPath, offset, tracks, isStackSum
    EXPECT_EQ(decodeJobRecoveryDescriptor(coded), job);

    json lowerCase = coded;
    // The id is read without regard to case and compares equal to the original, and the unknown
    // key added below is ignored.
    lowerCase["id"] = [&] {
        return ascii::lowercased(job.id);
    }();
    lowerCase["somethingNew"] = 1;
    EXPECT_EQ(decodeJobRecoveryDescriptor(lowerCase), job);

    // Seven of the eight keys are required. sourceAudio is not among them, as a descriptor may
    // come without it.
    for (const char* key : {"id", "family", "displayName", "outputPath", "audioStartOffset", "additionalTracks", "isStackSum"}) {
        json broken = coded;
        broken.erase(key);
        EXPECT_THROW(decodeJobRecoveryDescriptor(broken), PlanDecodingError) << key;
    }
    // Each entry puts one unusable value into an otherwise valid descriptor: an unknown name, a
    // wrong type, or an object without its required content. The kind of exception is left open
    // here, unlike for missing keys.
    const std::pair<const char*, json> wrong[] = {
        {"family", "upmix"}, {"isStackSum", "yes"}, {"sourceAudio", json::object()}, {"additionalTracks", json::object()},
        {"lengthResolution", json::object()}, {"videoPlan", {{"codec", "av1"}}}, {"zizurOrerQuality", "ultra"},
    };
    for (const auto& [key, value] : wrong) {
        json broken = coded;
        broken[key] = value;
        EXPECT_ANY_THROW(decodeJobRecoveryDescriptor(broken)) << key;
    }
}

TEST(RecoveryNestedValues, InsertChainsReadTolerantlyAndIdentitiesStrictly) {
    // An empty object yields a disabled chain with the six default slots, and the set below shows
    // that each has an id of its own.
    const InsertsConfig empty = decodeInsertsConfig(json::object());
    EXPECT_FALSE(empty.enabled);
    ASSERT_EQ(empty.slots.size(), 6u);
    std::set<std::string> ids;
    for (const auto& slot : empty.slots) ids.insert(slot.id);
    EXPECT_EQ(ids.size(), 6u);

    // A list that is present but empty stays empty; the default slots step in only when the key is
    // missing.
    const InsertsConfig none = decodeInsertsConfig(json::parse(R"({"enabled":true,"slots":[]})"));
    EXPECT_TRUE(none.enabled);
    EXPECT_TRUE(none.slots.empty());
    EXPECT_FALSE(none.hasActiveSlots());

    const json idless = json::parse(R"({"slots":[{"name":null}]})");
    // A slot stored without an id gets a new one at each decoding, so decoding the same JSON twice
    // gives different ids. The null name is accepted.
    EXPECT_NE(decodeInsertsConfig(idless).slots[0].id, decodeInsertsConfig(idless).slots[0].id);
    EXPECT_FALSE(decodeInsertsConfig(idless).slots[0].bypassed);

    // The tolerance ends at the component: a missing subType and, below, a negative one are
    // refused, since a partly read identity could name another effect.
    EXPECT_THROW(decodeInsertsConfig(json::parse(R"({"slots":[{"component":{"type":1,"manufacturer":2}}]})")),
                 PlanDecodingError);
    EXPECT_THROW(decodeInsertsConfig(json::parse(R"({"slots":[{"component":{"type":1,"subType":-1,"manufacturer":2}}]})")),
                 PlanDecodingError);
    EXPECT_THROW(decodeInsertsConfig(json::parse(R"({"slots":[{"bypassed":"no"}]})")), PlanDecodingError);

    InsertsConfig chain{true, InsertsConfig::defaultSlots()};
    chain.slots[0].component = AudioUnitID{1, 2, 3};
    // A slot counts as active when it has a component and is not bypassed. This one has a
    // component but is bypassed; slot 4 then becomes the single active one.
    chain.slots[0].bypassed = true;
    EXPECT_FALSE(chain.hasActiveSlots());
    chain.slots[4].component = AudioUnitID{1, 2, 4};
    EXPECT_TRUE(chain.hasActiveSlots());
    EXPECT_EQ(chain.activeSlots().size(), 1u);
    // Switching off the chain overrides its slots, so slot 4 no longer counts although nothing in
    // it changed.
    chain.enabled = false;
    EXPECT_TRUE(chain.activeSlots().empty());

    // An empty slot has neither a component nor state data, and those keys stay out, which leaves
    // the four listed below.
    const json slot = json(encodeAudioEffectSlotConfig(AudioEffectSlotConfig::emptySlot()));
    EXPECT_EQ(slot.size(), 4u);
    for (const char* key : {"bypassed", "id", "manufacturerName", "name"}) EXPECT_TRUE(slot.contains(key)) << key;
}

TEST(RecoveryNestedValues, PlansRoutingAndQualityKeepTheirForms) {
    VideoConversionPlan plain;
    plain.codec = VideoConversionPlan::Codec::dnxhdMXF;
    // Comparing the text and not the parsed value also fixes the key order and the absence of
    // unset fields.
    EXPECT_EQ(encodeVideoConversionPlan(plain).dump(), R"({"codec":"dnxhdMXF"})");
    EXPECT_EQ(decodeVideoConversionPlan(json::parse(R"({"codec":"dnxhdMXF","extra":true})")), plain);
    const VideoConversionPlan boxed{VideoConversionPlan::Codec::jpeg, VideoConversionPlan::Size{1920, 1080}, 0.5, 25.0, "JPEG-HD25"};
    // The size is stored as an array of width and height, and whole numbers keep their ".0"
    // because they are floating point.
    EXPECT_EQ(encodeVideoConversionPlan(boxed).dump(),
              R"({"codec":"jpeg","maxSize":[1920.0,1080.0],"scaleFactor":0.5,"maxFrameRate":25.0,"fixedSuffixToken":"JPEG-HD25"})");
    EXPECT_EQ(decodeVideoConversionPlan(json(encodeVideoConversionPlan(boxed))), boxed);
    EXPECT_TRUE(VideoConversionPlan::isDNx(VideoConversionPlan::Codec::dnxhdMOV));
    EXPECT_FALSE(VideoConversionPlan::needsMOVOrMXF(VideoConversionPlan::Codec::h264));
    // A plan needs its codec; a size alone is not enough. The next line shows that an unknown
    // codec is refused and not replaced by a default.
    EXPECT_THROW(decodeVideoConversionPlan(json::parse(R"({"maxSize":[1,2]})")), PlanDecodingError);
    EXPECT_THROW(decodeVideoConversionPlan(json::parse(R"({"codec":"hevc"})")), PlanDecodingError);

    EXPECT_EQ(encodeStackSumRouting({false, true}).dump(), R"({"effectsMainOnly":false,"loudnessMainOnly":true})");
    // Both flags are required, so a missing one does not silently count as false.
    EXPECT_THROW(decodeStackSumRouting(json::parse(R"({"effectsMainOnly":true})")), PlanDecodingError);
    EXPECT_EQ(decodeZizurOrerQuality("fast"), ZizurOrerQuality::fast);
    // The stored names are case-sensitive, unlike the descriptor's id.
    EXPECT_THROW(decodeZizurOrerQuality("Fast"), PlanDecodingError);
}

TEST(RecoveryNestedValues, ExportPayloadKeepsItsFormAndReadsWhatJobsNeed) {
    const fs::path project = fs::path("/projects") / makeUUIDString();
    // The plan ID is fixed here because it becomes part of a file name expected below.
    const json coded = testing::aafPayloadJSON(project, {"/media/b.wav", "/media/a b.wav"}, "0F0E0D0C-0B0A-4908-8706-050403020100");
    const auto payload = AAFExportJobPayload::decode(coded);
    EXPECT_EQ(payload.encoded(), coded);
    EXPECT_EQ(payload.project().directory, project);
    EXPECT_EQ(payload.executionLimits(), (AAFExportJobPayload::ExecutionLimits{900.5, 67108864}));
    // The job reads more than its sources: the project's manifest and the plan file, whose name is
    // built from the plan ID, belong to its inputs too. Sources given in another order make the
    // same set.
    EXPECT_EQ(payload.inputURLs(), (std::set<fs::path>{"/media/a b.wav", "/media/b.wav", project / "project.json",
                                                        project / "export-plan-0F0E0D0C-0B0A-4908-8706-050403020100.json"}));
    // The kept categories compare as a set.
    json reordered = coded;
    reordered["verbliebeneKategorien"] = {"music", "dialogue"};
    EXPECT_EQ(AAFExportJobPayload::decode(reordered), payload);
    // The categories are still swapped at this point, so the changed report is what makes the
    // payloads differ.
    reordered["report"]["clips"] = 4;
    EXPECT_NE(AAFExportJobPayload::decode(reordered), payload);

    // Each project key is removed from a fresh copy, so a failure points to that key and not to
    // one erased before it.
    for (const char* key : {"id", "directory", "ownershipNonce", "directoryDevice", "directoryInode", "manifestSHA256",
                            "displayName"}) {
        json broken = coded;
        broken["project"].erase(key);
        EXPECT_THROW(AAFExportJobPayload::decode(broken), PlanDecodingError) << key;
    }
    json noLimits = coded;
    noLimits["executionLimits"].erase("maximumReadbackBytes");
    EXPECT_THROW(AAFExportJobPayload::decode(noLimits), PlanDecodingError);
}

TEST(RecoveryNestedValues, Base64AndFileURLsAreStrict) {
    // The length is given because the first byte is zero and would end a C string. The bytes 00 ff
    // 10 split into the six-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
    EXPECT_EQ(base64Encode(std::string_view("\x00\xff\x10", 3)), "AP8Q");
    EXPECT_EQ(base64Encode(std::string_view("ab")), "YWI=");
    EXPECT_EQ(base64Decode("YWI="), (std::vector<std::uint8_t>{'a', 'b'}));
    // In order: padding missing, padding in the middle, a space, a character outside the alphabet,
    // padding alone, and too much padding.
    for (const char* bad : {"YWI", "YW=I", "Y WI=", "YWI*", "====", "YQ==="}) EXPECT_FALSE(base64Decode(bad)) << bad;
    EXPECT_EQ(base64Decode(""), std::vector<std::uint8_t>{});

    const fs::path odd = "/Volumes/Mix Stage/Übung #1/50%";
    // The space, the number sign and the percent sign are escaped, and the umlaut becomes its two
    // UTF-8 bytes, C3 and 9C. The slash at the end marks a directory; reading the URL back drops
    // it again, as the next line needs.
    EXPECT_EQ(fileURLString(odd, true), "file:///Volumes/Mix%20Stage/%C3%9Cbung%20%231/50%25/");
    EXPECT_EQ(pathFromFileURL(fileURLString(odd, true)), odd);
    // Another scheme, a host, an escaped zero byte, an escape cut short and a path without a
    // scheme are each refused.
    for (const char* bad : {"http://x/y", "file://host/y", "file:///a%00b", "file:///a%2", "/plain/path"})
        EXPECT_FALSE(pathFromFileURL(bad)) << bad;
}

TEST(RecoverySource, FoundThroughItsBookmarkElseItsPath) {
    TempDir folder;
    testing::writeText(folder / "a.wav", "a");
    testing::writeText(folder / "b.wav", "b");
    // The bookmark names a file that is gone; the path still names one.
    testing::writeText(folder / "gone.wav", "g");
    // The bookmark has to be made while the file exists, so the removal comes afterwards.
    JobRecoverySource source{(folder / "a.wav").string(), Bookmark::make(folder / "gone.wav")};
    fs::remove(folder / "gone.wav");
    auto resolved = source.resolve();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->url, folder / "a.wav");
    // A file outside an owned workspace comes without an access object, so callers must expect
    // null here.
    EXPECT_FALSE(resolved->access);

    // Bytes that do not form a bookmark count like a stale one, and the path decides.
    source.bookmark = std::vector<std::uint8_t>{'{', 'x'};
    EXPECT_EQ(source.resolve()->url, folder / "a.wav");
    source.bookmark = Bookmark::make(folder / "b.wav");
    // Both files exist now, and the bookmark wins over the path.
    EXPECT_EQ(source.resolve()->url, folder / "b.wav");
    EXPECT_FALSE((JobRecoverySource{(folder / "none.wav").string(), std::nullopt}.resolve()));
    EXPECT_FALSE(JobRecoverySource::make(std::nullopt, true));
    // A source can be made for a file that does not exist; asking for a bookmark then leaves it
    // empty instead of failing.
    EXPECT_FALSE(JobRecoverySource::make(folder / "none.wav", true)->bookmark);
}

TEST(RecoverySource, InsideAWorkspaceItHoldsALeaseUntilStopped) {
    auto made = OwnedTemporaryWorkspace::make(TarvelloAuditIsolation::temporaryDirectory());
    const fs::path workspace = made->directory();
    testing::writeText(workspace / "StackSum-1.wav", "pcm");
    // Gives up the maker's own hold while the directory and its file stay in place. Otherwise the
    // refusal below could come from the maker and not from the resolved source.
    made.reset();
    auto resolved = JobRecoverySource{(workspace / "StackSum-1.wav").string(), std::nullopt}.resolve();
    ASSERT_TRUE(resolved && resolved->access);
    // Resolving took a lease, and another acquire with true is refused while it lasts.
    EXPECT_THROW(OwnedTemporaryWorkspace::acquire(workspace, true), FileOperationError);
    resolved->access->stop();
    // A second stop has no further effect, so owners may stop an access that was already stopped
    // by hand.
    resolved->access->stop();
    EXPECT_NO_THROW(OwnedTemporaryWorkspace::acquire(workspace, true));
    fs::remove_all(workspace);
}

TEST(RecoverySource, AccessStopsOnceAndOwnersStopInOrder) {
    std::vector<int> stopped;
    {
        auto first = std::make_shared<SecurityScopedAccess>([&] { stopped.push_back(1); });
        auto second = std::make_shared<SecurityScopedAccess>([&] { stopped.push_back(2); });
        first->stop();
        // The first access has been stopped before the owner takes it. Its callback must not run
        // again when the owner goes, while the second one's runs by the end of the block, which
        // gives 1, 2 and not 1, 1, 2.
        RecoveryScopeOwner owner({first, second});
    }
    EXPECT_EQ(stopped, (std::vector<int>{1, 2}));
}

TEST(RecoverySource, RelocationSharesOneNewSourcePerMovedFile) {
    TempDir folder;
    testing::writeText(folder / "new" / "mix.wav", "m");
    testing::writeText(folder / "new" / "stem.wav", "s");
    const auto first = testing::mediaJob("/old/mix.wav", {"/old/stem.wav"});
    const auto second = testing::mediaJob("/old/mix.wav");
    std::map<std::string, JobRecoverySource> cache;
    const std::map<std::string, fs::path> moved{{"/old/mix.wav", folder / "new" / "mix.wav"},
                                                {"/old/stem.wav", folder / "new" / "stem.wav"}};
    // The cache is passed to both calls: the first fills it, and the second finds the moved mix
    // there. Three references to two files therefore leave two entries.
    const auto a = first.relocated(moved, cache), b = second.relocated(moved, cache);
    EXPECT_EQ(a.sourceAudio, b.sourceAudio);
    EXPECT_EQ(a.sourceAudio->path, (folder / "new" / "mix.wav").string());
    EXPECT_TRUE(a.sourceAudio->bookmark);
    EXPECT_EQ(cache.size(), 2u);
    // Relocation changes where the sources are, not which job it is.
    EXPECT_EQ(a.id, first.id);

    std::map<std::string, JobRecoverySource> fresh;
    try {
        // The stem is missing from the map and does not exist at its old path, so the relocation
        // fails.
        first.relocated({{"/old/mix.wav", folder / "new" / "mix.wav"}}, fresh);
        ADD_FAILURE();
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), FileOperationError::Code::fileNoSuchFile);
    }
    // The mix was handled before the stem failed, and its entry stays in the cache after the
    // exception.
    EXPECT_EQ(fresh.size(), 1u);
}

TEST(RecoveryProtectedInputs, LinksAndWorkspacesAreProtectedToo) {
    TempDir folder;
    testing::writeText(folder / "real" / "mix.wav", "m");
    fs::create_directory_symlink(folder / "real", folder / "link");
    auto made = OwnedTemporaryWorkspace::make(TarvelloAuditIsolation::temporaryDirectory());
    // The track lies inside an owned workspace but is never written, so protection does not depend
    // on the file being there.
    const auto inputs = testing::mediaJob(folder / "link" / "mix.wav", {made->directory() / "x.wav"}).protectedInputs();
    // Both spellings are needed, the path through the link and the real one, as a comparison by
    // path would miss the file under its other name.
    EXPECT_TRUE(inputs.contains(folder / "link" / "mix.wav"));
    EXPECT_TRUE(inputs.contains(fs::canonical(folder / "real" / "mix.wav")));
    // For a file in a workspace the whole directory is protected, in its resolved form, since the
    // temporary directory may itself be reached through a link.
    EXPECT_TRUE(inputs.contains(resolvedPath(made->directory())));
    fs::remove_all(made->directory());
}

}  // namespace
}  // namespace tarvello
