// The forms in which editors write gain, pan and multichannel clips, in a
// file made object by object: parameters that name their definition by AUID,
// a clip-gain parameter and a channel combiner the editor defines itself (known
// by their names in the dictionary), and an effect over a whole track.
#include <gtest/gtest.h>

#include <algorithm>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Pid = AAFModel::Pid;
namespace Class = AAFModel::Class;
namespace Definition = AAFModel::Definition;
using Object = AAFObjectWriter::Object;

// Both IDs are used twice: define() registers them in the dictionary with a name, and the effects
// on tracks 1 and 3 refer to them. The two uses have to carry the same ID, or the name cannot be
// found from the effect.
const AAFAUID clipRatio = aafAUID("47c00f7d-fb55-11d3-9ff7-0004ac969f50");
const AAFAUID combiner = aafAUID("6b46dd7a-132d-4856-ab21-8b751d8462ec");

// The range constructor keeps zero bytes, which a C string would stop at. The result serves as the
// key of weak references and definition sets, and as the type inside an indirect value.
std::string key(const AAFAUID& id) { return std::string(id.begin(), id.end()); }

// An indirect rational, as editors store gain and pan values.
std::string rationalValue(std::int32_t numerator, std::int32_t denominator) {
    // The layout is one lead byte, the type's ID, then numerator and denominator, each as four
    // bytes with the low byte first. For 1/2 the value ends in 01 00 00 00 02 00 00 00.
    std::string bytes(1, 0x4C);
    bytes += key(Definition::rationalType);
    for (std::int32_t v : {numerator, denominator})
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    return bytes;
}

// Writes a whole AAF file from its constructor: a header with dictionary and content, a
// composition of four tracks, and the master and file mobs its clips lead to. The private helpers
// each set the properties one kind of object needs. Nothing is kept for later calls, so a
// temporary is enough to make the file.
class EditorForms {
public:
    explicit EditorForms(const fs::path& path) {
        auto root = w_.rootObject();
        auto header = w_.addStrong(*root, 0x0002, "Header-2", AAFModel::classID(Class::header));
        auto dictionary = w_.addStrong(*header, Pid::headerDictionary, "Dictionary-3b04", AAFModel::classID(Class::dictionary));
        define(*dictionary, Pid::dictionaryOperationDefinitions, "OperationDefinitions-2603", 0x1C, combiner, "Audio Channel Combiner");
        define(*dictionary, Pid::dictionaryParameterDefinitions, "ParameterDefinitions-2604", 0x1D, clipRatio, "AvidControlClipRatio");
        auto content = w_.addStrong(*header, Pid::headerContent, "Content-3b03", AAFModel::classID(Class::contentStorage));
        // The order of the classes fixes the indexes used below: mobs[0] is the composition,
        // mobs[1] the master, mobs[2] the file source.
        auto mobs = w_.addStrongVector(*content, Pid::contentMobs, "Mobs-1901",
                                       {AAFModel::classID(Class::compositionMob), AAFModel::classID(Class::masterMob),
                                        AAFModel::classID(Class::sourceMob)});
        const auto composition = testing::AAFBuilder::mobID(1), master = testing::AAFBuilder::mobID(2),
                   file = testing::AAFBuilder::mobID(3);

        w_.setMobID(*mobs[0], Pid::mobID, composition);
        auto tracks = slots(*mobs[0], 4);
        // Track 1: a gain effect whose constant and varying gain name their definitions by AUID.
        timelineSlot(*tracks[0], 1, 25);
        auto gain = operation(*tracks[0], Pid::slotSegment, "Segment-4803", Definition::monoAudioGain, 50);
        clips(*gain, master, 1);
        // Both parameters go into one vector made in a single call, so constant(), which makes a
        // vector of one, does not fit here. The test expects them back apart: 1/2 as the clip's
        // fixed gain, the varying one as its automation.
        auto parameters = w_.addStrongVector(*gain, Pid::operationParameters, "Parameters-b03",
                                             {AAFModel::classID(Class::constantValue), AAFModel::classID(Class::varyingValue)});
        w_.setAUID(*parameters[0], Pid::parameterDefinition, Definition::amplitude);
        w_.setData(*parameters[0], Pid::constantValue, rationalValue(1, 2));
        w_.setAUID(*parameters[1], Pid::parameterDefinition, clipRatio);
        w_.setWeakReference(*parameters[1], Pid::varyingInterpolation, Pid::definitionIdentification,
                            key(Definition::linearInterpolation));
        auto points = w_.addStrongVector(*parameters[1], Pid::varyingPoints, "PointList-4e02",
                                         {AAFModel::classID(Class::controlPoint), AAFModel::classID(Class::controlPoint)});
        // Point times run from 0 to 1 over the clip, whatever its length: the gain falls from 1 at
        // the clip's start to 1/4 at its end, 2 s later.
        w_.setRational(*points[0], Pid::controlPointTime, 0, 1);
        w_.setData(*points[0], Pid::controlPointValue, rationalValue(1, 1));
        w_.setRational(*points[1], Pid::controlPointTime, 1, 1);
        w_.setData(*points[1], Pid::controlPointValue, rationalValue(1, 4));
        // Track 2: a pan effect over the whole track.
        timelineSlot(*tracks[1], 2, 25);
        auto pan = operation(*tracks[1], Pid::slotSegment, "Segment-4803", Definition::monoAudioPan, 50);
        // The input is a sequence, not a bare clip as on track 1. That is what makes this pan the
        // track's: the test finds 0.25 on the track and no pan on the clip.
        auto inputs = w_.addStrongVector(*pan, Pid::operationInputs, "InputSegments-b02", {AAFModel::classID(Class::sequence)});
        sound(*inputs[0], 50);
        auto components = w_.addStrongVector(*inputs[0], Pid::sequenceComponents, "Components-1001",
                                             {AAFModel::classID(Class::sourceClip)});
        sourceClip(*components[0], master, 50);
        auto panValue = w_.addStrongVector(*pan, Pid::operationParameters, "Parameters-b03", {AAFModel::classID(Class::constantValue)});
        w_.setAUID(*panValue[0], Pid::parameterDefinition, Definition::pan);
        w_.setData(*panValue[0], Pid::constantValue, rationalValue(1, 4));
        // Track 3: a stereo clip as one combined effect of two channels.
        timelineSlot(*tracks[2], 3, 25);
        // Two inputs, one for each channel, both playing the same two-channel master. The test
        // expects one left and one right event from them, not two channels for each input.
        clips(*operation(*tracks[2], Pid::slotSegment, "Segment-4803", combiner, 50), master, 2);
        // Track 4: gain over pan over the sequence, both the track's; a muted clip
        // as silence chosen over it, with a fade in power.
        timelineSlot(*tracks[3], 4, 25);
        // The nesting from outside in is gain 2, pan 3/4, sequence, selector. Gain and pan both
        // lie outside the sequence, so the test looks for both on the track and for a gain of 1 on
        // the clip.
        auto trackGain = operation(*tracks[3], Pid::slotSegment, "Segment-4803", Definition::monoAudioGain, 50);
        constant(*trackGain, Definition::amplitude, rationalValue(2, 1));
        auto trackPan = w_.addStrongVector(*trackGain, Pid::operationInputs, "InputSegments-b02",
                                           {AAFModel::classID(Class::operationGroup)})[0];
        effect(*trackPan, Definition::monoAudioPan, 50);
        constant(*trackPan, Definition::pan, rationalValue(3, 4));
        auto sequence = w_.addStrongVector(*trackPan, Pid::operationInputs, "InputSegments-b02", {AAFModel::classID(Class::sequence)});
        sound(*sequence[0], 50);
        // The selected segment is a filler, so the track plays silence here; the clip stands among
        // the alternates. The reader is expected to bring back that alternate as a muted clip with
        // its fade, not as a gap.
        auto selector = w_.addStrongVector(*sequence[0], Pid::sequenceComponents, "Components-1001",
                                           {AAFModel::classID(Class::selector)});
        sound(*selector[0], 50);
        sound(*w_.addStrong(*selector[0], Pid::selectorSelected, "Selected-f01", AAFModel::classID(Class::filler)), 50);
        auto muted = w_.addStrongVector(*selector[0], Pid::selectorAlternates, "Alternates-f02", {AAFModel::classID(Class::sourceClip)});
        sourceClip(*muted[0], master, 50);
        // Five frames at the slot's rate of 25 are the 1/5 s the test expects; type 2 has to read
        // back as the power curve.
        w_.setInt(*muted[0], Pid::fadeInLength, 5, 8);
        w_.setInt(*muted[0], Pid::fadeInType, 2, 1);

        w_.setMobID(*mobs[1], Pid::mobID, master);
        w_.setString(*mobs[1], Pid::mobName, "Line 12");
        auto masterSlot = slots(*mobs[1], 1);
        timelineSlot(*masterSlot[0], 1, 25);
        // The second link of the chain: composition clips point to the master by mob ID, and the
        // master's only slot points on to the file mob.
        sourceClip(*w_.addStrong(*masterSlot[0], Pid::slotSegment, "Segment-4803", AAFModel::classID(Class::sourceClip)), file, 1000);

        w_.setMobID(*mobs[2], Pid::mobID, file);
        auto fileSlot = slots(*mobs[2], 1);
        timelineSlot(*fileSlot[0], 1, 48000);
        // The null mob ID ends the chain, as this clip has no further source. Its length counts
        // samples, since the slot runs at 48000: 1 << 20 is about 21.8 s, well over the 2 s that
        // each composition clip plays.
        sourceClip(*w_.addStrong(*fileSlot[0], Pid::slotSegment, "Segment-4803", AAFModel::classID(Class::sourceClip)),
                   AAFMobID{}, 1 << 20);
        auto descriptor = w_.addStrong(*mobs[2], Pid::sourceMobDescriptor, "EssenceDescription-4701",
                                       AAFModel::classID(Class::pcmDescriptor));
        w_.setRational(*descriptor, Pid::soundSamplingRate, 48000, 1);
        // Each clip reads as two events because of this channel count. The test's total of 8
        // events and its indexes, two for each track in order, depend on it.
        w_.setInt(*descriptor, Pid::soundChannels, 2, 4);
        // The object writer has to finish before the compound file is written to disk, so any
        // further object or property belongs above this line.
        w_.finish();
        file_.write(path);
    }

private:
    void define(Object& dictionary, std::uint16_t pid, const std::string& name, std::uint8_t cls, const AAFAUID& id,
                const std::string& text) {
        // The ID is given twice, as the key of the set's entry and as the definition's own
        // identification property; the two must agree. Each call makes a set of one under its
        // property, so a second definition of the same kind needs a longer set, not another call.
        auto definition = w_.addStrongSet(dictionary, pid, name, {AAFModel::classID(cls)}, Pid::definitionIdentification, {key(id)});
        w_.setAUID(*definition[0], Pid::definitionIdentification, id);
        w_.setString(*definition[0], Pid::definitionName, text);
    }
    std::vector<std::shared_ptr<Object>> slots(Object& mob, std::size_t count) {
        return w_.addStrongVector(mob, Pid::mobSlots, "Slots-4403",
                                  std::vector<AAFAUID>(count, AAFModel::classID(Class::timelineMobSlot)));
    }
    void timelineSlot(Object& slot, std::int64_t id, std::int32_t rate) {
        w_.setInt(slot, Pid::slotID, id, 4);
        w_.setRational(slot, Pid::timelineSlotEditRate, rate, 1);
        w_.setInt(slot, Pid::timelineSlotOrigin, 0, 8);
    }
    // Every component on the sound tracks needs this pair, containers and fillers included. The
    // length counts units of the edit rate of the slot it lies in: 50 at a rate of 25 is 2 s.
    void sound(Object& component, std::int64_t length) {
        w_.setWeakReference(component, Pid::componentDataDefinition, Pid::definitionIdentification, key(Definition::sound));
        w_.setInt(component, Pid::componentLength, length, 8);
    }
    // Slot 1 and start 0 are fixed here, so a mob that is to be a source needs a slot with ID 1,
    // as the master and file mobs have.
    void sourceClip(Object& clip, const AAFMobID& source, std::int64_t length) {
        sound(clip, length);
        w_.setMobID(clip, Pid::sourceID, source);
        w_.setInt(clip, Pid::sourceMobSlotID, 1, 4);
        w_.setInt(clip, Pid::startTime, 0, 8);
    }
    // For a group that is the single object of a property, such as a slot's segment. A group made
    // as an element of a vector, like track 4's pan, already exists and takes effect() directly.
    std::shared_ptr<Object> operation(Object& owner, std::uint16_t pid, const std::string& name, const AAFAUID& id,
                                      std::int64_t length) {
        auto group = w_.addStrong(owner, pid, name, AAFModel::classID(Class::operationGroup));
        effect(*group, id, length);
        return group;
    }
    void effect(Object& group, const AAFAUID& id, std::int64_t length) {
        sound(group, length);
        w_.setWeakReference(group, Pid::operationDefinition, Pid::definitionIdentification, key(id));
    }
    // Makes the group's whole parameter vector with one entry, so it suits a group with exactly
    // one parameter and is called once for each group.
    void constant(Object& group, const AAFAUID& definition, const std::string& value) {
        auto parameter = w_.addStrongVector(group, Pid::operationParameters, "Parameters-b03", {AAFModel::classID(Class::constantValue)});
        w_.setAUID(*parameter[0], Pid::parameterDefinition, definition);
        w_.setData(*parameter[0], Pid::constantValue, value);
    }
    // Each input is 50 long, matching the length the callers give the group around it.
    void clips(Object& group, const AAFMobID& source, std::size_t count) {
        auto inputs = w_.addStrongVector(group, Pid::operationInputs, "InputSegments-b02",
                                         std::vector<AAFAUID>(count, AAFModel::classID(Class::sourceClip)));
        for (auto& input : inputs) sourceClip(*input, source, 50);
    }

    // Members are built in the order of declaration, and w_ is constructed from file_, so file_
    // has to stay first.
    CompoundFileWriter file_{12};
    AAFObjectWriter w_{file_};
};

// Writes the file, reads it through the same entry point as a worker request and checks each track
// in turn. Events are addressed by position: 0 and 1 belong to track 1, 2 and 3 to track 2, 4 and
// 5 to track 3, 6 and 7 to track 4.
TEST(AAFEditorForms, GainPanAndChannelsReadInTheFormsEditorsWrite) {
    testing::TempDir dir;
    const fs::path path = dir / "forms.aaf";
    // The temporary writes the file and is gone at the end of this statement, before the reader
    // opens the path.
    EditorForms{path};
    AAFWorkerProtocol::Request request;
    request.aafPath = path.string();
    request.workDirectory = dir.path().string();
    const AAFTimeline t = AAFReader::process(request).timeline;
    // These two counts are asserted, not just expected, because the fixed indexes below would run
    // past the end of a shorter list.
    ASSERT_EQ(t.tracks.size(), 4u);
    // The source has two channels: each clip plays both, as one clip of two events.
    ASSERT_EQ(t.events.size(), 8u);
    // Any notice fails the test, even an informational one: each of these forms has to be read in
    // full.
    for (const auto& feature : t.unsupportedFeatures) ADD_FAILURE() << feature.id << ": " << feature.description;

    const AAFClipEvent& gained = t.events[0];
    EXPECT_DOUBLE_EQ(gained.fixedClipGain, 0.5);
    ASSERT_TRUE(gained.clipGainAutomation);
    ASSERT_EQ(gained.clipGainAutomation->points.size(), 2u);
    EXPECT_EQ(gained.clipGainAutomation->points[1].timelineOffset, AAFRational(1));
    EXPECT_DOUBLE_EQ(gained.clipGainAutomation->points[1].value, 0.25);

    // The second channel's event carries the clip's gain too, so both channels of track 1 play at
    // the same level.
    EXPECT_DOUBLE_EQ(t.events[1].fixedClipGain, 0.5);
    EXPECT_EQ(t.tracks[1].fixedPan, 0.25);
    EXPECT_FALSE(t.events[2].fixedClipPan);
    EXPECT_EQ(t.events[2].duration, AAFRational(2));

    const AAFClipEvent &left = t.events[4], &right = t.events[5];
    // Stops the test before the groups are dereferenced. A shared group ID, a count of 2 and the
    // second event's index of 1 are what tie the two events into one stereo clip.
    ASSERT_TRUE(left.nativeChannelGroup && right.nativeChannelGroup);
    EXPECT_EQ(left.nativeChannelGroup->id, right.nativeChannelGroup->id);
    EXPECT_EQ(left.nativeChannelGroup->count, 2);
    EXPECT_EQ(right.nativeChannelGroup->index, 1);
    EXPECT_EQ(left.channelRole, AAFChannelRole::left);
    EXPECT_EQ(right.channelRole, AAFChannelRole::right);
    EXPECT_EQ(left.trackID, t.tracks[2].id);
    // Both inputs play the one 2-channel source: its channels in order.
    EXPECT_EQ(left.sourceChannel, 0);
    EXPECT_EQ(right.sourceChannel, 1);

    const AAFClipEvent& muted = t.events[6];
    EXPECT_TRUE(t.events[7].clipMuted);
    EXPECT_TRUE(muted.clipMuted);
    // The track's gain of 2 must not be counted again on the clip, which would then play at 4 once
    // unmuted.
    EXPECT_EQ(muted.fixedClipGain, 1);
    EXPECT_FALSE(muted.fixedClipPan);
    ASSERT_TRUE(muted.fadeIn);
    EXPECT_EQ(muted.fadeIn->duration, AAFRational(1, 5));
    EXPECT_EQ(muted.fadeIn->curve, AAFAutomationInterpolation::power());
    EXPECT_EQ(t.tracks[3].fixedGain, 2);
    EXPECT_EQ(t.tracks[3].fixedPan, 0.75);
}

// A composition of picture alone has nothing to read, and the answer says so.
TEST(AAFEditorForms, ACompositionWithoutSoundSaysSo) {
    // Builds the smallest file for this case by hand, without a dictionary or any source mobs: one
    // composition with one slot holding a filler.
    testing::TempDir dir;
    CompoundFileWriter file(12);
    AAFObjectWriter w(file);
    auto header = w.addStrong(*w.rootObject(), 0x0002, "Header-2", AAFModel::classID(Class::header));
    auto content = w.addStrong(*header, Pid::headerContent, "Content-3b03", AAFModel::classID(Class::contentStorage));
    auto mob = w.addStrongVector(*content, Pid::contentMobs, "Mobs-1901", {AAFModel::classID(Class::compositionMob)})[0];
    w.setMobID(*mob, Pid::mobID, testing::AAFBuilder::mobID(1));
    auto slot = w.addStrongVector(*mob, Pid::mobSlots, "Slots-4403", {AAFModel::classID(Class::timelineMobSlot)})[0];
    w.setRational(*slot, Pid::timelineSlotEditRate, 25, 1);
    auto filler = w.addStrong(*slot, Pid::slotSegment, "Segment-4803", AAFModel::classID(Class::filler));
    // The picture definition is what the case turns on. The slot is otherwise an ordinary timeline
    // slot, so the reader has to tell by the data definition that it is not sound.
    w.setWeakReference(*filler, Pid::componentDataDefinition, Pid::definitionIdentification, key(Definition::picture));
    w.setInt(*filler, Pid::componentLength, 25, 8);
    w.finish();
    file.write(dir / "picture.aaf");
    AAFWorkerProtocol::Request request;
    request.aafPath = (dir / "picture.aaf").string();
    request.workDirectory = dir.path().string();
    const auto result = AAFReader::process(request);
    EXPECT_TRUE(result.timeline.tracks.empty());
    // The single track counted is the picture slot, while the timeline's own track list stays
    // empty. The read returns normally and gives the reason as a diagnostic.
    EXPECT_EQ(result.diagnostics, std::vector<std::string>{"the composition holds no sound track among its 1 tracks"});
}

}  // namespace
}  // namespace tarvello
