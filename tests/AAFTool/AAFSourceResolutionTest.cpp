// Where a composition's clips lead, in the forms editors write them: descriptor
// classes the reader knows only through the file's meta-dictionary, a multiple
// descriptor per file, channels a clip names itself, one multichannel track,
// gains inside the clips a clip plays, and contents at another edit rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "support/AAFPeers.h"
#include "support/AAFSamples.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Pid = AAFModel::Pid;
namespace Class = AAFModel::Class;
namespace Definition = AAFModel::Definition;
using FormsWriter = AAFObjectWriter;
using FormsObj = std::shared_ptr<AAFObjectWriter::Object>;
using testing::AAFBuilder;

const AAFAUID formsMPEGAudio = aafAUID("0d010101-0101-5e00-060e-2b3402060101");
const AAFAUID formsCDCI = aafAUID("0d010101-0101-2800-060e-2b3402060101");
const AAFAUID formsAudioWarp = aafAUID("5f3b3b18-2f5d-4a70-9a12-3c2d6a7e1b01");
// The test with tagged rates declares this number in the meta-dictionary under the name
// ComponentAttributeList, then stores the tagged values on the inner sequence under the same
// number. The two uses must stay equal, or the declared name no longer points at the stored
// vector.
constexpr std::uint16_t formsAttributeList = 0xFFC9;

// The raw bytes of an identifier as a string, the form in which sets take their keys and weak
// references name their targets. It may hold zero bytes, so build it from the range and not from a
// C string.
std::string formsKey(const AAFAUID& id) { return std::string(id.begin(), id.end()); }

// The value follows a leading byte and the identifier of its type, four bytes with the lowest
// first: 30 becomes 1E 00 00 00. The cast to unsigned comes before the shift so that a negative
// value is cut into its two's complement bytes, -1 giving four times FF.
std::string formsInt32(std::int32_t value) {
    std::string bytes(1, 0x4C);
    bytes += formsKey(aafAUID("01010700-0000-0000-060e-2b3401040101"));  // Int32
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
    return bytes;
}

// Same layout as formsInt32 with eight value bytes, copied in the host's own byte order, so the
// result is low byte first on a little-endian host. The explicit length of 8 is needed because
// doubles hold zero bytes: 0.5 is six zeros, then E0 3F.
std::string formsDouble(double value) {
    std::string bytes(1, 0x4C);
    bytes += formsKey(aafAUID("01010200-0000-0000-060e-2b3401040101"));
    char raw[8];
    std::memcpy(raw, &value, 8);
    return bytes + std::string(raw, 8);
}

// Bare 32-bit values, low byte first, with neither a count nor a type in front, so the number of
// entries follows from the length alone: {3, 4} gives 8 bytes, 03 00 00 00 04 00 00 00.
std::string formsUInt32s(const std::vector<std::uint32_t>& values) {
    std::string bytes;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes;
}

// A file written object by object: mobs are added as functions that fill
// them, classes the meta-dictionary defines with their parents and properties.
class SourceForms {
public:
    using Fill = std::function<void(SourceForms&, FormsWriter::Object&)>;

    // Builds the frame that is the same in each test's file: the meta-dictionary and the header
    // under the root, the dictionary and the content storage under the header. The three kept
    // objects are filled in write(), once the tests have said what goes in them.
    SourceForms() {
        auto root = w.rootObject();
        meta_ = w.addStrong(*root, 0x0001, "MetaDictionary-1", AAFModel::classID(Class::dictionary));
        auto header = w.addStrong(*root, 0x0002, "Header-2", AAFModel::classID(Class::header));
        dictionary_ = w.addStrong(*header, Pid::headerDictionary, "Dictionary-3b04", AAFModel::classID(Class::dictionary));
        content_ = w.addStrong(*header, Pid::headerContent, "Content-3b03", AAFModel::classID(Class::contentStorage));
    }

    // Only records the class; write() stores it. The position in the order of calls matters, since
    // it becomes the stored name: the first class defined is Class0, which the descriptor test
    // expects back as a codec name.
    void defineClass(const AAFAUID& id, const AAFAUID& parent, std::vector<std::pair<std::string, std::uint16_t>> properties = {}) {
        classes_.push_back({id, parent, std::move(properties)});
    }
    // The fill function runs inside write(), not here. Whatever it captures by reference must
    // therefore still be alive when write() is called.
    void mob(std::uint8_t cls, Fill fill) { mobs_.push_back({cls, std::move(fill)}); }

    // Definitions go first, then the mobs, then embedded media. Because the fill functions run
    // between those steps, embed() called from a fill still takes effect, while defineClass() or
    // defineOperation() called from one comes too late, their sets being written already.
    void write(const fs::path& path) {
        if (!classes_.empty()) {
            std::vector<std::string> keys;
            for (const auto& c : classes_) keys.push_back(formsKey(c.id));
            // The keys run parallel to the definitions: the key at place i must be the identifier
            // that the loop below stores on object i, because weak references find a definition by
            // that key.
            auto defs = w.addStrongSet(*meta_, Pid::metaClassDefinitions, "ClassDefinitions-3",
                                       std::vector<AAFAUID>(classes_.size(), AAFModel::classID(0x01)), Pid::metaIdentification, keys);
            for (std::size_t i = 0; i < classes_.size(); ++i) {
                w.setAUID(*defs[i], Pid::metaIdentification, classes_[i].id);
                w.setString(*defs[i], Pid::metaName, "Class" + std::to_string(i));
                // The parent is named by its identifier alone and need not be in this set. A class
                // may thus descend from one the reader models, as well as from another class
                // defined here.
                w.setWeakReference(*defs[i], Pid::metaParentClass, Pid::metaIdentification, formsKey(classes_[i].parent));
                // A class without properties of its own gets no property vector at all, rather
                // than an empty one.
                if (classes_[i].properties.empty()) continue;
                auto properties = w.addStrongVector(*defs[i], Pid::metaProperties, "Properties-9",
                                                    std::vector<AAFAUID>(classes_[i].properties.size(), AAFModel::classID(0x02)));
                for (std::size_t k = 0; k < properties.size(); ++k) {
                    w.setString(*properties[k], Pid::metaName, classes_[i].properties[k].first);
                    // Stored in 2 bytes, the width of the property numbers themselves, so that
                    // 0xFFC9 fits as it is.
                    w.setInt(*properties[k], Pid::metaLocalIdentification, classes_[i].properties[k].second, 2);
                }
            }
        }
        // Like the class definitions, the operation set is left out when a test defines none. Its
        // keys again have to match the identifiers stored on the objects, since an operation group
        // refers to its operation by that key.
        if (!operations_.empty()) {
            std::vector<std::string> keys;
            for (const auto& [id, name] : operations_) keys.push_back(formsKey(id));
            auto defs = w.addStrongSet(*dictionary_, Pid::dictionaryOperationDefinitions, "OperationDefinitions-2603",
                                       std::vector<AAFAUID>(operations_.size(), AAFModel::classID(0x1C)),
                                       Pid::definitionIdentification, keys);
            for (std::size_t i = 0; i < operations_.size(); ++i) {
                w.setAUID(*defs[i], Pid::definitionIdentification, operations_[i].first);
                w.setString(*defs[i], Pid::definitionName, operations_[i].second);
            }
        }
        // The vector is created in one call that wants the classes of all its objects, so these
        // are collected before any mob is filled. Object i then belongs to the i-th call of mob().
        std::vector<AAFAUID> classes;
        for (const auto& m : mobs_) classes.push_back(AAFModel::classID(m.cls));
        auto mobs = w.addStrongVector(*content_, Pid::contentMobs, "Mobs-1901", classes);
        for (std::size_t i = 0; i < mobs.size(); ++i) mobs_[i].fill(*this, *mobs[i]);
        if (!embedded_.empty()) {
            auto data = w.addStrongVector(*content_, Pid::contentEssenceData, "EssenceData-1902",
                                          std::vector<AAFAUID>(embedded_.size(), AAFModel::classID(Class::essenceData)));
            for (std::size_t i = 0; i < embedded_.size(); ++i) {
                w.setMobID(*data[i], Pid::essenceDataMobID, embedded_[i]);
                // The 64 equal bytes are no real media. They give the mob a data stream, which is
                // what makes its media embedded instead of external.
                w.setDataStream(*data[i], Pid::essenceDataData, "Data-2702", std::string(64, '\x11'));
            }
        }
        w.finish();
        file_.write(path);
    }

    // Pieces of mobs.
    void defineOperation(const AAFAUID& id, const std::string& name) { operations_.push_back({id, name}); }
    // Adds a data object that carries the mob's ID and nothing more. The file mob itself still has
    // to be added with mob() under the same ID.
    void embed(const AAFMobID& mob) { embedded_.push_back(mob); }
    // Gives a mob its ID, a name made from byte 31 of that ID, and its timeline slots. Slot IDs
    // count from 1, so the object at index 0 is the one a clip names as slot 1. All slots share
    // one whole-number edit rate and origin 0. The segments are left for the caller to add.
    std::vector<FormsObj> slots(FormsWriter::Object& mob, const AAFMobID& id, std::size_t count, std::int32_t rate) {
        w.setMobID(mob, Pid::mobID, id);
        w.setString(mob, Pid::mobName, "mob " + std::to_string(id[31]));
        auto out = w.addStrongVector(mob, Pid::mobSlots, "Slots-4403",
                                     std::vector<AAFAUID>(count, AAFModel::classID(Class::timelineMobSlot)));
        for (std::size_t i = 0; i < count; ++i) {
            w.setInt(*out[i], Pid::slotID, static_cast<std::int64_t>(i + 1), 4);
            w.setRational(*out[i], Pid::timelineSlotEditRate, rate, 1);
            w.setInt(*out[i], Pid::timelineSlotOrigin, 0, 8);
        }
        return out;
    }
    // What each kind of component needs before anything else: its data definition and its length
    // in edit units of the track it lies on. A picture track passes its own kind; the default is
    // sound.
    void component(FormsWriter::Object& object, std::int64_t length, const AAFAUID& kind = Definition::sound) {
        w.setWeakReference(object, Pid::componentDataDefinition, Pid::definitionIdentification, formsKey(kind));
        w.setInt(object, Pid::componentLength, length, 8);
    }
    // A component that also names where it leads: mob, slot and start. The end of a chain is
    // written with a default mob ID, slot 0 and start 0, as fileMob() does for the file's own
    // slots.
    void clip(FormsWriter::Object& object, const AAFMobID& source, std::int64_t slot, std::int64_t start, std::int64_t length,
              const AAFAUID& kind = Definition::sound) {
        component(object, length, kind);
        w.setMobID(object, Pid::sourceID, source);
        w.setInt(object, Pid::sourceMobSlotID, slot, 4);
        w.setInt(object, Pid::startTime, start, 8);
    }
    FormsObj segment(FormsWriter::Object& slot, std::uint8_t cls) {
        return w.addStrong(slot, Pid::slotSegment, "Segment-4803", AAFModel::classID(cls));
    }
    // The components play one after another in the order of the classes given. They come back
    // without a length, so the caller has to pass each through component(), clip() or gain(), or
    // later ones have no defined place in time.
    std::vector<FormsObj> components(FormsWriter::Object& sequence, const std::vector<std::uint8_t>& classes) {
        std::vector<AAFAUID> ids;
        for (auto c : classes) ids.push_back(AAFModel::classID(c));
        return w.addStrongVector(sequence, Pid::sequenceComponents, "Components-1001", ids);
    }
    // A gain effect of one constant over one input of class `input`.
    FormsObj gain(FormsWriter::Object& group, std::int64_t length, double value, std::uint8_t input) {
        component(group, length);
        w.setWeakReference(group, Pid::operationDefinition, Pid::definitionIdentification, formsKey(Definition::monoAudioGain));
        auto parameter = w.addStrongVector(group, Pid::operationParameters, "Parameters-0b03", {AAFModel::classID(Class::constantValue)});
        w.setAUID(*parameter[0], Pid::parameterDefinition, Definition::amplitude);
        w.setData(*parameter[0], Pid::constantValue, formsDouble(value));
        // Returns the effect's input, still empty. The caller fills it, usually with clip(), and
        // should give it the same length as the group: the effect's length and its input's length
        // are stored separately.
        return w.addStrongVector(group, Pid::operationInputs, "Inputs-0b02", {AAFModel::classID(input)})[0];
    }
    // A file source mob of one sound slot (or one per channel) with a descriptor of `descriptorClass`.
    FormsObj fileMob(FormsWriter::Object& mob, const AAFMobID& id, const AAFAUID& descriptorClass, int channels, std::size_t slots = 1) {
        // The parameter named slots hides the method of that name, hence the explicit this. The
        // file's slots count in samples at 48000.
        auto out = this->slots(mob, id, slots, 48000);
        // Each slot ends the chain with a clip that names no further mob. Its length of 1048576
        // units is about 21.8 seconds at 48000.
        for (auto& slot : out) clip(*segment(*slot, Class::sourceClip), AAFMobID{}, 0, 0, 1 << 20);
        auto descriptor = w.addStrong(mob, Pid::sourceMobDescriptor, "EssenceDescription-4701", descriptorClass);
        // The sound properties are written whatever the descriptor's class, so a class the reader
        // does not model still carries a channel count and a rate to be found once it is taken for
        // sound.
        sound(*descriptor, channels);
        return descriptor;
    }
    // Writes the rate twice, as the sound's sampling rate and as the file's edit rate, both 48000.
    // The tests vary only the channel count; the 24 bits are fixed.
    void sound(FormsWriter::Object& descriptor, int channels) {
        w.setRational(descriptor, Pid::soundSamplingRate, 48000, 1);
        w.setRational(descriptor, Pid::fileSampleRate, 48000, 1);
        w.setInt(descriptor, Pid::soundChannels, channels, 4);
        w.setInt(descriptor, Pid::soundQuantizationBits, 24, 4);
    }
    // A master mob whose slot k plays slot `fileSlot` of `file`, each with its physical track number.
    void masterMob(FormsWriter::Object& mob, const AAFMobID& id, const AAFMobID& file, std::vector<std::int64_t> physical,
                   std::int64_t fileSlot = 1, std::int32_t rate = 25) {
        // The list of physical track numbers also decides how many slots the master has: {0} makes
        // one, {3, 4, 5, 6, 7, 8} makes six.
        auto out = slots(mob, id, physical.size(), rate);
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Zero stands for no number: the property is then left out, not stored as 0.
            if (physical[k]) w.setInt(*out[k], Pid::slotPhysicalTrack, physical[k], 4);
            clip(*segment(*out[k], Class::sourceClip), file, fileSlot, 0, 1 << 20);
        }
    }

    // Public, so that a fill function can store properties the helpers do not cover, such as
    // channel lists, descriptor links and fade lengths.
    FormsWriter w{file_};

private:
    struct ClassDef {
        AAFAUID id, parent;
        std::vector<std::pair<std::string, std::uint16_t>> properties;
    };
    struct MobFill {
        std::uint8_t cls;
        Fill fill;
    };
    CompoundFileWriter file_{12};
    FormsObj meta_, dictionary_, content_;
    std::vector<ClassDef> classes_;
    std::vector<std::pair<AAFAUID, std::string>> operations_;
    std::vector<MobFill> mobs_;
    std::vector<AAFMobID> embedded_;
};

const AAFMobID formsComposition = AAFBuilder::mobID(1), formsSub = AAFBuilder::mobID(2);
// Masters count up from 10 and files from 40, so the ranges meet once n passes 30: formsMaster(31)
// would be the same mob as formsFile(1). The tests stay at 6 and below.
AAFMobID formsMaster(int n) { return AAFBuilder::mobID(static_cast<std::uint8_t>(10 + n)); }
AAFMobID formsFile(int n) { return AAFBuilder::mobID(static_cast<std::uint8_t>(40 + n)); }

// A composition of one track per clip, each clip 50 units of a master at 25 fps.
void formsTracks(SourceForms& f, FormsWriter::Object& mob, const std::vector<std::function<void(FormsWriter::Object&)>>& clips) {
    // Clip i lands on the slot with ID i + 1, and the tests find its events again under the track
    // ID aaf-track- followed by that number.
    auto out = f.slots(mob, formsComposition, clips.size(), 25);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto sequence = f.segment(*out[i], Class::sequence);
        f.component(*sequence, 50);
        // The callback gets an empty source clip and must write its length too. It should be 50,
        // the length already stored on the sequence around it.
        clips[i](*f.components(*sequence, {Class::sourceClip})[0]);
    }
}

// Calls the reader directly in the test's own process, without the tool or a client between them.
// An exception from the reader therefore fails the test that called it.
AAFWorkerProtocol::Result readForms(const fs::path& path, const testing::TempDir& dir) {
    AAFWorkerProtocol::Request request;
    request.aafPath = path.string();
    request.workDirectory = dir.path().string();
    return AAFReader::process(request);
}

// The notices as text, in the timeline's order. Tests compare the whole list, so an additional
// notice or a changed order fails as surely as one that is absent.
std::vector<std::string> formsNotices(const AAFTimeline& t) {
    std::vector<std::string> out;
    for (const auto& feature : t.unsupportedFeatures) out.push_back(feature.id + ": " + feature.description);
    return out;
}

// The event must come from this timeline and name an essence in it, because the search result is
// used without a check. The reference points into the timeline and lasts no longer than it does.
const AAFSourceEssence& formsEssence(const AAFTimeline& t, const AAFClipEvent& event) {
    return *std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& e) { return e.id == event.essenceID; });
}

// A file mob's descriptor of a class the reader does not model is what the
// meta-dictionary's ancestry makes it (the MXF MPEG audio descriptor is a sound
// descriptor, defined or not); a multiple descriptor gives the sub-descriptor
// linked to the played track, else its only sound one.
TEST(AAFSourceResolution, DescriptorsResolveThroughTheMetaDictionaryAndPerTrack) {
    const AAFAUID ownSound = aafAUID("aaaaaaaa-0000-0000-0000-000000000001");
    for (const bool defined : {true, false}) {
        SCOPED_TRACE(defined ? "MPEG audio defined in the meta-dictionary" : "MPEG audio not defined");
        testing::TempDir dir;
        SourceForms f;
        // Defined first, and so named Class0. In the second pass the identifier appears in the
        // file on descriptors alone, with nothing in the meta-dictionary to say what it descends
        // from.
        if (defined) f.defineClass(formsMPEGAudio, AAFModel::classID(Class::soundDescriptor));
        // An editor's own class below it, two steps from a class the reader models.
        f.defineClass(ownSound, defined ? formsMPEGAudio : AAFModel::classID(Class::pcmDescriptor));
        f.mob(Class::compositionMob, [](SourceForms& f, FormsWriter::Object& mob) {
            std::vector<std::function<void(FormsWriter::Object&)>> clips;
            for (int n = 1; n <= 6; ++n)
                clips.push_back([&f, n](FormsWriter::Object& c) { f.clip(c, formsMaster(n), 1, 0, 50); });
            formsTracks(f, mob, clips);
        });
        // Master 3 plays slot 2 of its file and the others play slot 1. For file 4 the played slot
        // is thus the picture one, and its six channels can come only from the one sound
        // descriptor, as nothing there is linked.
        for (int n = 1; n <= 6; ++n)
            f.mob(Class::masterMob, [n](SourceForms& f, FormsWriter::Object& mob) { f.masterMob(mob, formsMaster(n), formsFile(n), {0}, n == 3 ? 2 : 1); });
        // The same class as file 6 below, but external: this one must give a clip, the embedded
        // one a notice.
        f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(1), formsMPEGAudio, 1); });
        f.mob(Class::sourceMob, [&](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(2), ownSound, 2); });
        // Picture and 6-channel sound, each linked to its track; the clip plays track 2.
        for (const bool linked : {true, false})
            f.mob(Class::sourceMob, [linked](SourceForms& f, FormsWriter::Object& mob) {
                const auto id = formsFile(linked ? 3 : 4);
                auto out = f.slots(mob, id, 2, 48000);
                f.clip(*f.segment(*out[0], Class::sourceClip), AAFMobID{}, 0, 0, 1 << 20, Definition::picture);
                f.clip(*f.segment(*out[1], Class::sourceClip), AAFMobID{}, 0, 0, 1 << 20);
                // The picture descriptor stands first in the vector, so a reader that simply took
                // the first part would find no sound for either file.
                auto multiple = f.w.addStrong(mob, Pid::sourceMobDescriptor, "EssenceDescription-4701",
                                              AAFModel::classID(Class::multipleDescriptor));
                auto parts = f.w.addStrongVector(*multiple, Pid::multipleFileDescriptors, "FileDescriptors-3f01",
                                                 {formsCDCI, AAFModel::classID(Class::pcmDescriptor)});
                f.sound(*parts[1], 6);
                f.w.setRational(*parts[0], Pid::fileSampleRate, 25, 1);
                if (linked) {
                    f.w.setInt(*parts[0], Pid::fileLinkedSlotID, 1, 4);
                    f.w.setInt(*parts[1], Pid::fileLinkedSlotID, 2, 4);
                }
            });
        // Two sound descriptors and no link: which one is not said.
        f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) {
            // Master 5 leads here. One sound descriptor says 1 channel and the other 2, so picking
            // either would be a guess; the clip has to be reported instead of read.
            f.slots(mob, formsFile(5), 1, 48000);
            auto multiple = f.w.addStrong(mob, Pid::sourceMobDescriptor, "EssenceDescription-4701",
                                          AAFModel::classID(Class::multipleDescriptor));
            auto parts = f.w.addStrongVector(*multiple, Pid::multipleFileDescriptors, "FileDescriptors-3f01",
                                             {AAFModel::classID(Class::pcmDescriptor), AAFModel::classID(Class::pcmDescriptor)});
            f.sound(*parts[0], 1);
            f.sound(*parts[1], 2);
        });
        // Embedded MPEG audio is not sound samples to copy.
        f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(6), formsMPEGAudio, 1); });
        // This alone sets file 6 apart from file 1, whose descriptor has the same class and
        // channel count.
        f.embed(formsFile(6));
        f.write(dir / "descriptors.aaf");

        const AAFTimeline t = readForms(dir / "descriptors.aaf", dir).timeline;
        // Pointers into the timeline's event list, one list per track in event order. The timeline
        // is const and outlives the map, so they stay valid.
        std::map<std::string, std::vector<const AAFClipEvent*>> byTrack;
        for (const auto& event : t.events) byTrack[event.trackID].push_back(&event);
        ASSERT_EQ(byTrack["aaf-track-1"].size(), 1u);
        EXPECT_EQ(formsEssence(t, *byTrack["aaf-track-1"][0]).channelCount, 1);
        // The codec is the name the meta-dictionary gives the class, and the identifier written
        // out when the class is not defined.
        EXPECT_EQ(formsEssence(t, *byTrack["aaf-track-1"][0]).codec, defined ? "Class0" : "0d010101-0101-5e00-060e-2b3402060101");
        ASSERT_EQ(byTrack["aaf-track-2"].size(), 2u);  // a stereo clip of the editor's own sound class
        EXPECT_EQ(formsEssence(t, *byTrack["aaf-track-2"][0]).channelCount, 2);
        for (const char* track : {"aaf-track-3", "aaf-track-4"}) {
            SCOPED_TRACE(track);
            ASSERT_EQ(byTrack[track].size(), 6u);
            EXPECT_EQ(formsEssence(t, *byTrack[track][0]).channelCount, 6);
            // Source channels count from 0, so the last of six is 5.
            EXPECT_EQ(byTrack[track][5]->sourceChannel, 5);
        }
        // These two tracks must not be looked up with the index operator before this point: it
        // would insert an empty list, and contains() would then be true.
        EXPECT_FALSE(byTrack.contains("aaf-track-5"));
        EXPECT_FALSE(byTrack.contains("aaf-track-6"));
        EXPECT_EQ(formsNotices(t), (std::vector<std::string>{
                                       "unresolved-clip: the source's descriptors name no sound for its track",
                                       "unresolved-clip: embedded media of class 0d010101-0101-5e00-060e-2b3402060101 is not read"}));
    }
}

// ChannelIDs name the channel a clip plays; the master slots' own track
// numbers (3 to 8, as one editor writes them) do not. A clip naming two
// channels, or two mono tracks (MonoSourceSlotIDs), plays them as one clip,
// and a channel the source lacks loses the clip.
TEST(AAFSourceResolution, ChannelIDsNameTheChannelAClipPlays) {
    testing::TempDir dir;
    SourceForms f;
    f.mob(Class::compositionMob, [](SourceForms& f, FormsWriter::Object& mob) {
        std::vector<std::function<void(FormsWriter::Object&)>> clips;
        // Clips 1 to 6 each name slot k of the master, channel k and mono slot k. The channel
        // number agrees with the slot ID but not with the slot's physical track number, which is k
        // + 2.
        for (std::uint32_t k = 1; k <= 6; ++k)
            clips.push_back([&f, k](FormsWriter::Object& c) {
                f.clip(c, formsMaster(1), k, 0, 50);
                f.w.setData(c, Pid::channelIDs, formsUInt32s({k}));
                f.w.setData(c, Pid::monoSourceSlotIDs, formsUInt32s({k}));
            });
        // Track 7: one clip over channels 3 and 4, expected as source channels 2 and 3.
        clips.push_back([&f](FormsWriter::Object& c) {
            f.clip(c, formsMaster(1), 1, 0, 50);
            f.w.setData(c, Pid::channelIDs, formsUInt32s({3, 4}));
        });
        // Track 8: the source has six channels, so channel 7 leaves no event, only the notice
        // checked at the end.
        clips.push_back([&f](FormsWriter::Object& c) {
            f.clip(c, formsMaster(1), 1, 0, 50);
            f.w.setData(c, Pid::channelIDs, formsUInt32s({7}));
        });
        // Two mono tracks of the master as one clip: the tracks' own channels, or the ones named beside them.
        for (const bool named : {false, true})
            clips.push_back([&f, named](FormsWriter::Object& c) {
                f.clip(c, formsMaster(1), 1, 0, 50);
                // Without channel IDs the two slots' physical track numbers, 3 and 4, give the
                // channels, so track 9 plays source channels 2 and 3. With 5 and 6 named beside
                // them, track 10 plays 4 and 5.
                f.w.setData(c, Pid::monoSourceSlotIDs, formsUInt32s({1, 2}));
                if (named) f.w.setData(c, Pid::channelIDs, formsUInt32s({5, 6}));
            });
        formsTracks(f, mob, clips);
    });
    // Six master slots over the same six-channel file slot. Their numbers run past the channel
    // count, so 7 and 8 could not be channels of this file.
    f.mob(Class::masterMob, [](SourceForms& f, FormsWriter::Object& mob) { f.masterMob(mob, formsMaster(1), formsFile(1), {3, 4, 5, 6, 7, 8}); });
    f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(1), AAFModel::classID(Class::wavDescriptor), 6); });
    f.write(dir / "channels.aaf");

    const AAFTimeline t = readForms(dir / "channels.aaf", dir).timeline;
    // Six single clips and three pairs: 6 + 3 * 2. The clip on track 8 adds none.
    ASSERT_EQ(t.events.size(), 12u);
    const AAFChannelRole roles[] = {AAFChannelRole::left,   AAFChannelRole::right,        AAFChannelRole::center,
                                    AAFChannelRole::lfe,    AAFChannelRole::leftSurround, AAFChannelRole::rightSurround};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        // Clip k + 1 plays source channel k. Taken from the physical track number, the first clip
        // would play channel 2 instead of 0.
        EXPECT_EQ(t.events[k].sourceChannel, k);
        // Six tracks of one 5.1 source played together are one 5.1 clip.
        ASSERT_TRUE(t.events[k].nativeChannelGroup);
        EXPECT_EQ(t.events[k].nativeChannelGroup->count, 6);
        EXPECT_EQ(t.events[k].channelRole, roles[k]);
    }
    // Each pair's track with its first source channel, counted from 0. Track 8 is absent because
    // its clip is lost, so the events stay packed: pair p lies at 6 + 2p and 7 + 2p.
    const std::pair<const char*, std::int64_t> pairs[] = {{"aaf-track-7", 2}, {"aaf-track-9", 2}, {"aaf-track-10", 4}};
    for (std::size_t p = 0; p < std::size(pairs); ++p) {
        SCOPED_TRACE(pairs[p].first);
        const AAFClipEvent &left = t.events[6 + 2 * p], &right = t.events[7 + 2 * p];
        EXPECT_EQ(left.trackID, pairs[p].first);
        EXPECT_EQ(right.trackID, pairs[p].first);
        EXPECT_EQ(left.sourceChannel, pairs[p].second);
        EXPECT_EQ(right.sourceChannel, pairs[p].second + 1);
        ASSERT_TRUE(left.nativeChannelGroup && right.nativeChannelGroup);
        EXPECT_EQ(left.nativeChannelGroup->id, right.nativeChannelGroup->id);
        EXPECT_EQ(right.nativeChannelGroup->index, 1);
        EXPECT_EQ(right.nativeChannelGroup->count, 2);
    }
    EXPECT_EQ(formsNotices(t), std::vector<std::string>{"unresolved-clip: the clip names channel 7 of a source of 6"});
}

// A clip plays what the clip it references plays: the gain of the referenced
// composition's own clip multiplies the clip's, at the clip's offset into it;
// over the referenced track's silence it plays nothing.
TEST(AAFSourceResolution, GainsOfReferencedClipsMultiply) {
  for (const bool viaSelector : {false, true}) {
    SCOPED_TRACE(viaSelector ? "the referenced gain behind a selector" : "the referenced gain");
    testing::TempDir dir;
    SourceForms f;
    f.mob(Class::compositionMob, [](SourceForms& f, FormsWriter::Object& mob) {
        auto out = f.slots(mob, formsComposition, 1, 25);
        auto sequence = f.segment(*out[0], Class::sequence);
        f.component(*sequence, 40);
        auto parts = f.components(*sequence, {Class::operationGroup, Class::sourceClip, Class::sourceClip});
        // The inner track is 10 units of filler, then the gain effect. Position 12 is therefore 2
        // units into the effect.
        f.clip(*f.gain(*parts[0], 8, 0.5, Class::sourceClip), formsSub, 1, 12, 8);  // 2 units into the inner clip
        f.clip(*parts[1], formsSub, 1, 0, 10);                                      // the inner track's filler
        f.clip(*parts[2], formsSub, 1, 25, 10);                                     // across its end
    });
    f.mob(Class::compositionMob, [viaSelector](SourceForms& f, FormsWriter::Object& mob) {
        auto out = f.slots(mob, formsSub, 1, 25);
        f.w.setAUID(mob, Pid::mobUsageCode, aafAUID("0d010102-0101-0800-060e-2b3404010101"));  // a lower level
        auto sequence = f.segment(*out[0], Class::sequence);
        f.component(*sequence, 30);
        auto parts = f.components(*sequence, {Class::filler, viaSelector ? Class::selector : Class::operationGroup});
        f.component(*parts[0], 10);
        // Points at whichever object holds the effect, so that the gain below is written the same
        // way in both passes: the component itself, or the object the selector has chosen.
        FormsObj played = parts[1];
        if (viaSelector) {
            // A selector plays its choice.
            f.component(*played, 20);
            played = f.w.addStrong(*played, Pid::selectorSelected, "Selected-0f01", AAFModel::classID(Class::operationGroup));
        }
        // The inner clip starts at unit 5 of the master, which adds to any offset a referencing
        // clip has into it.
        f.clip(*f.gain(*played, 20, 0.25, Class::sourceClip), formsMaster(1), 1, 5, 20);
    });
    f.mob(Class::masterMob, [](SourceForms& f, FormsWriter::Object& mob) { f.masterMob(mob, formsMaster(1), formsFile(1), {0}); });
    f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(1), AAFModel::classID(Class::wavDescriptor), 1); });
    f.write(dir / "nested.aaf");

    const AAFTimeline t = readForms(dir / "nested.aaf", dir).timeline;
    // Three parts, two events: the middle one falls wholly on the inner track's filler.
    ASSERT_EQ(t.events.size(), 2u);
    // 0.5 on the outer clip times 0.25 on the inner one.
    EXPECT_DOUBLE_EQ(t.events[0].fixedClipGain, 0.125);
    // The 2 units into the inner clip and its own start of 5 make 7 units of 1920 samples, which
    // is sample 13440.
    EXPECT_EQ(t.events[0].sourceStartSample, 7 * 48000 / 25);
    EXPECT_EQ(t.events[0].duration, AAFRational(8, 25));
    // 8 units of the first part and 10 of the silent one. The silence gives no event but still
    // takes its time on the track.
    EXPECT_EQ(t.events[1].timelineStart, AAFRational(18, 25));
    // The third part has no effect around it, so the inner gain stands alone.
    EXPECT_DOUBLE_EQ(t.events[1].fixedClipGain, 0.25);
    EXPECT_EQ(formsNotices(t), (std::vector<std::string>{
                                   "nested-sequence: a clip that plays past the end of a referenced clip plays its last clip on",
                               }));
  }
}

// An editor's clip of another frame rate: the contents of the effect's input
// are counted in the rate its tagged values give, and the clip plays the
// effect's length from the tagged start, with the piece of its fade before the cut.
TEST(AAFSourceResolution, ContentsTaggedWithAnotherRateCountInIt) {
    testing::TempDir dir;
    SourceForms f;
    // Declares the attribute list as a property of a class below the sequence. The object that
    // carries the list further down is stored as a plain sequence, so the number is not declared
    // on its own class.
    f.defineClass(aafAUID("bbbbbbbb-0000-0000-0000-000000000001"), AAFModel::classID(Class::sequence),
                  {{"ComponentAttributeList", formsAttributeList}});
    f.defineOperation(formsAudioWarp, "Audio Warp");
    f.mob(Class::compositionMob, [](SourceForms& f, FormsWriter::Object& mob) {
            auto out = f.slots(mob, formsComposition, 1, 25);
            auto sequence = f.segment(*out[0], Class::sequence);
            // 10 units of filler and 100 of the effect, counted at the track's 25 per second.
            f.component(*sequence, 110);
            auto parts = f.components(*sequence, {Class::filler, Class::operationGroup});
            f.component(*parts[0], 10);
            f.component(*parts[1], 100);
            f.w.setWeakReference(*parts[1], Pid::operationDefinition, Pid::definitionIdentification, formsKey(formsAudioWarp));
            auto inner = f.w.addStrongVector(*parts[1], Pid::operationInputs, "Inputs-0b02", {AAFModel::classID(Class::sequence)})[0];
            // 121 units at 30 per second are slightly longer than the effect: its 100 units at 25
            // last 4 seconds, which is 120 units at 30. The last inner unit lies past the cut.
            f.component(*inner, 121);
            // The rate is given as two tagged values, numerator 30 and denominator 1.
            auto values = f.w.addStrongVector(*inner, formsAttributeList, "Attributes-ffc9",
                                              {AAFModel::classID(Class::taggedValue), AAFModel::classID(Class::taggedValue)});
            f.w.setString(*values[0], Pid::taggedName, "_MIXMATCH_RATE_NUM");
            f.w.setData(*values[0], Pid::taggedValue, formsInt32(30));
            f.w.setString(*values[1], Pid::taggedName, "_MIXMATCH_RATE_DENOM");
            f.w.setData(*values[1], Pid::taggedValue, formsInt32(1));
            auto clip = f.components(*inner, {Class::sourceClip})[0];
            f.clip(*clip, formsMaster(1), 1, 6514, 121);
            // A fade out of 4 units at the inner rate, of which the effect's end cuts the last.
            f.w.setInt(*clip, Pid::fadeOutLength, 4, 4);
        });
    // The master also runs at 30, so unit 6514 is 6514 * 1600 samples in, or 10422400. Counted at
    // 25 it would be 1920 samples per unit and a different place.
    f.mob(Class::masterMob, [](SourceForms& f, FormsWriter::Object& mob) { f.masterMob(mob, formsMaster(1), formsFile(1), {0}, 1, 30); });
    f.mob(Class::sourceMob, [](SourceForms& f, FormsWriter::Object& mob) { f.fileMob(mob, formsFile(1), AAFModel::classID(Class::wavDescriptor), 1); });
    f.write(dir / "rates.aaf");

    const auto result = readForms(dir / "rates.aaf", dir);
    const AAFTimeline& t = result.timeline;
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].timelineStart, AAFRational(10, 25));
    // 100 units at 25 per second, the effect's length, and not the 121 units of its contents.
    EXPECT_EQ(t.events[0].duration, AAFRational(4));
    EXPECT_EQ(t.events[0].sourceStartSample, 6514 * 48000 / 30);
    // The fade's piece before the cut, 3 of its 4 units down to a quarter, as the clip's
    // gain curve: the clip ends at the cut, not faded out.
    EXPECT_FALSE(t.events[0].fadeOut);
    ASSERT_TRUE(t.events[0].clipGainAutomation);
    // The fade covers inner units 117 to 121 and the cut falls at 120, so 3 units of the clip's
    // 120 are faded: it begins at 1 - 3/120 = 0.975 of the clip.
    const double before = 1 - AAFRational(3, 30 * 4).doubleValue();  // where the fade begins, relative to the clip
    // Full level up to 0.975, then down to 1 - 3/4 = 0.25 at the clip's end, where the fade is cut
    // with a quarter left to go.
    for (const auto& [x, value] : {std::pair{0.0, 1.0}, {before, 1.0}, {1.0, 0.25}})
        EXPECT_NEAR(t.events[0].clipGainAutomation->value(x), value, 1e-12) << x;
    // An empty list: the effect and the other rate are read without a notice.
    EXPECT_EQ(formsNotices(t), std::vector<std::string>{});
}

// pyaaf2 writes a stereo file as one master slot over one 2-channel source
// slot; its clip is one clip of both channels, each event naming its channel
// (which an export needs).
TEST(AAFSourceResolution, OneTwoChannelTrackIsAStereoClip) {
    // The Python library is optional for a checkout, so its absence skips the test instead of
    // failing it.
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    testing::TempDir dir;
    // The script writes 48000 silent frames of 4 bytes, one second of 16-bit stereo, and imports
    // them at 25 units per second. The clip starts at unit 5 and lasts 20, so it ends exactly
    // where the media does, at unit 25.
    const auto run = testing::runWithPyAAF2(
        *pyaaf2,
        "import sys, wave, aaf2\n"
        "w = wave.open(sys.argv[1] + '/stereo.wav', 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)\n"
        "w.writeframes(bytes(4 * 48000)); w.close()\n"
        "with aaf2.open(sys.argv[1] + '/stereo.aaf', 'w') as f:\n"
        "    m = f.create.MasterMob('stereo'); f.content.mobs.append(m)\n"
        "    m.import_audio_essence(sys.argv[1] + '/stereo.wav', 25)\n"
        "    c = f.create.CompositionMob('edit'); f.content.mobs.append(c)\n"
        "    s = c.create_sound_slot(edit_rate=25)\n"
        "    s.segment.components.append(m.create_source_clip(slot_id=1, start=5, length=20))\n",
        {dir.path().string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const AAFTimeline t = readForms(dir / "stereo.aaf", dir).timeline;
    // One clip in the file, one event for each of its two channels.
    ASSERT_EQ(t.events.size(), 2u);
    for (std::int64_t c = 0; c < 2; ++c) {
        const AAFClipEvent& event = t.events[static_cast<std::size_t>(c)];
        EXPECT_EQ(event.sourceChannel, c);
        EXPECT_EQ(event.channelRole, c == 0 ? AAFChannelRole::left : AAFChannelRole::right);
        ASSERT_TRUE(event.nativeChannelGroup);
        EXPECT_EQ(event.nativeChannelGroup->index, c);
        EXPECT_EQ(event.nativeChannelGroup->count, 2);
        // 5 units of 1920 samples, sample 9600, the same for both channels.
        EXPECT_EQ(event.sourceStartSample, 5 * 48000 / 25);
        EXPECT_EQ(event.duration, AAFRational(20, 25));
    }
    // The shared group ID is what makes the two events one stereo clip and not two mono ones.
    EXPECT_EQ(t.events[0].nativeChannelGroup->id, t.events[1].nativeChannelGroup->id);
    EXPECT_EQ(formsNotices(t), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvello
