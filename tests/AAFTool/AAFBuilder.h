#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFObjectStore.h"
#include "OutsideTools/AAFStore/AAFWriterModel.h"
#include "OutsideTools/AAFStore/CompoundFile.h"

namespace tarvello::testing {

// Writes AAF files in the shapes editors write them, through the library's
// own object writer: compositions over master mobs over file mobs (over tape
// mobs), embedded or external media, nested sequences, transitions, effects.
class AAFBuilder {
public:
    using W = AAFObjectWriter;
    using Obj = std::shared_ptr<AAFObjectWriter::Object>;

    struct Seg {
        enum class Kind { sequence, clip, filler, transition, gain, pan, effect, selector, raw, scope, reference };
        Kind kind = Kind::filler;
        std::int64_t length = 0;
        std::vector<Seg> children;
        AAFMobID source{};
        std::int64_t slot = 1;
        std::int64_t start = 0;
        double value = 1;
        std::vector<std::pair<std::pair<int, int>, double>> points;  // (time num/den, value)
        bool varying = false;
        std::int64_t fadeIn = 0, fadeOut = 0;
        AAFAUID classID{};  // raw: an object of this class
        std::vector<std::uint32_t> monoSlots;  // a clip's mono source tracks, played as its channels
    };

    static Seg clip(const AAFMobID& source, std::int64_t length, std::int64_t start = 0, std::int64_t slot = 1) {
        Seg s;
        s.kind = Seg::Kind::clip;
        s.source = source;
        s.length = length;
        s.start = start;
        s.slot = slot;
        return s;
    }
    static Seg filler(std::int64_t length) {
        Seg s;
        s.length = length;
        return s;
    }
    static Seg transition(std::int64_t length) {
        Seg s;
        s.kind = Seg::Kind::transition;
        s.length = length;
        return s;
    }
    static Seg sequence(std::vector<Seg> children) {
        Seg s;
        s.kind = Seg::Kind::sequence;
        for (const auto& c : children) s.length += c.kind == Seg::Kind::transition ? -c.length : c.length;
        s.children = std::move(children);
        return s;
    }
    // A nested scope of its slots (the last plays), and a reference to the slot
    // `slot` before its own of the scope `scope` out.
    static Seg scope(std::vector<Seg> slots) {
        Seg s;
        s.kind = Seg::Kind::scope;
        s.length = slots.empty() ? 0 : slots.back().length;
        s.children = std::move(slots);
        return s;
    }
    static Seg reference(std::int64_t length, std::int64_t scope, std::int64_t slot) {
        Seg s;
        s.kind = Seg::Kind::reference;
        s.length = length;
        s.start = scope;
        s.slot = slot;
        return s;
    }
    static Seg operation(Seg::Kind kind, double value, Seg input) {
        Seg s;
        s.kind = kind;
        s.value = value;
        s.length = input.length;
        s.children.push_back(std::move(input));
        return s;
    }
    static Seg curve(Seg::Kind kind, std::vector<std::pair<std::pair<int, int>, double>> points, Seg input) {
        Seg s = operation(kind, 0, std::move(input));
        s.varying = true;
        s.points = std::move(points);
        return s;
    }

    struct Track {
        std::string name;
        std::pair<int, int> rate{25, 1};
        Seg segment;
        std::int64_t slotID = 0;
    };
    struct Marker {
        std::int64_t position = 0;
        std::string comment;
    };

    explicit AAFBuilder(unsigned sectorShift = 12) : file_(sectorShift), writer_(file_) {
        // The container's signature goes with its sector size, as other applications write it.
        file_.setHeaderCLSID(sectorShift == 12 ? AAFWriterModel::fileSignature4K : AAFModel::fileSignature);
        root_ = writer_.rootObject();
        meta_ = writer_.addStrong(*root_, 0x0001, "MetaDictionary-1", AAFModel::classID(0x22));
        header_ = writer_.addStrong(*root_, 0x0002, "Header-2", AAFModel::classID(AAFModel::Class::header));
        content_ = writer_.addStrong(*header_, AAFModel::Pid::headerContent, "Content-3b03",
                                     AAFModel::classID(AAFModel::Class::contentStorage));
        auto ids = writer_.addStrongVector(*header_, AAFModel::Pid::headerIdentifications, "Idents-3b06",
                                           {AAFModel::classID(AAFModel::Class::identification)});
        ident_ = ids[0];
    }

    // The application the file names as its writer.
    void identify(const std::string& company, const std::string& product) {
        company_ = company;
        product_ = product;
    }

    static AAFMobID mobID(std::uint8_t n) {
        AAFMobID id{};
        const std::uint8_t prefix[] = {0x06, 0x0a, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x0f, 0x00, 0x13};
        std::memcpy(id.data(), prefix, sizeof prefix);
        id[31] = n;
        id[30] = 0x42;
        return id;
    }

    // A class the meta-dictionary defines as a child of a known one.
    void defineExtensionClass(const AAFAUID& id, const AAFAUID& parent) { extensions_.push_back({id, parent}); }

    enum class Media { wave, aifc, pcm, tape };
    struct FileMob {
        AAFMobID id;
        std::string name;
        Media media = Media::wave;
        int rate = 48000;
        int channels = 1;
        int bits = 24;
        std::optional<std::string> embedded;   // the essence's bytes
        std::optional<std::uint64_t> embeddedSize;  // or a stream this long, filled with a pattern
        std::optional<std::string> locator;
        std::optional<AAFMobID> tape;
        std::optional<std::string> summary;
    };
    void addFileMob(const FileMob& mob) { files_.push_back(mob); }
    // A file mob's media length (in samples, on its descriptor) and where in its tape it starts.
    void setMediaSpan(const AAFMobID& file, std::int64_t samples, std::int64_t tapeStart) {
        spans_[file] = {samples, tapeStart};
    }

    // A master mob whose slot 1 plays slot 1 of `file`; with several channels, slot k
    // plays the file's channel k (its physical track number), as editors split a
    // multichannel file.
    void addMasterMob(const AAFMobID& id, const std::string& name, const AAFMobID& file, std::int64_t length = 1 << 20,
                      int channels = 1) {
        masters_.push_back({id, name, file, length, channels});
    }

    // Raw mob: a master mob whose slot 1 plays `target` slot 1 (for cycles).
    void addComposition(const AAFMobID& id, const std::string& name, std::vector<Track> tracks,
                        std::optional<std::pair<std::int64_t, bool>> timecode = std::nullopt, int fps = 25,
                        std::vector<Marker> markers = {}) {
        compositions_.push_back({id, name, std::move(tracks), timecode, fps, std::move(markers)});
    }
    // The composition the file's timeline is, among others it plays.
    void markTopLevel(const AAFMobID& id) { topLevel_ = id; }

    void write(const std::filesystem::path& path) {
        if (!company_.empty()) writer_.setString(*ident_, AAFModel::Pid::identificationCompanyName, company_);
        writer_.setString(*ident_, AAFModel::Pid::identificationProductName, product_);
        std::vector<AAFAUID> classes;
        for (const auto& c : compositions_) classes.push_back(AAFModel::classID(AAFModel::Class::compositionMob)), (void)c;
        for (const auto& m : masters_) classes.push_back(AAFModel::classID(AAFModel::Class::masterMob)), (void)m;
        for (const auto& f : files_) classes.push_back(AAFModel::classID(AAFModel::Class::sourceMob)), (void)f;
        auto mobs = writer_.addStrongVector(*content_, AAFModel::Pid::contentMobs, "Mobs-1901", classes);
        std::size_t at = 0;
        for (const auto& c : compositions_) writeComposition(*mobs[at++], c);
        for (const auto& m : masters_) {
            Obj mob = mobs[at++];
            writer_.setMobID(*mob, AAFModel::Pid::mobID, m.id);
            writer_.setString(*mob, AAFModel::Pid::mobName, m.name);
            auto slots = writer_.addStrongVector(
                *mob, AAFModel::Pid::mobSlots, "Slots-4403",
                std::vector<AAFAUID>(static_cast<std::size_t>(m.channels), AAFModel::classID(AAFModel::Class::timelineMobSlot)));
            for (int k = 0; k < m.channels; ++k) {
                timelineSlot(*slots[static_cast<std::size_t>(k)], k + 1, {25, 1}, "");
                if (m.channels > 1) writer_.setInt(*slots[static_cast<std::size_t>(k)], AAFModel::Pid::slotPhysicalTrack, k + 1, 4);
                writeSegment(*slots[static_cast<std::size_t>(k)], AAFModel::Pid::slotSegment, "Segment-4803", clip(m.file, m.length));
            }
        }
        std::vector<const FileMob*> embedded;
        for (const auto& f : files_) {
            Obj mob = mobs[at++];
            writer_.setMobID(*mob, AAFModel::Pid::mobID, f.id);
            writer_.setString(*mob, AAFModel::Pid::mobName, f.name);
            auto slots = writer_.addStrongVector(*mob, AAFModel::Pid::mobSlots, "Slots-4403",
                                                 {AAFModel::classID(AAFModel::Class::timelineMobSlot)});
            timelineSlot(*slots[0], 1, {f.rate, 1}, "");
            writer_.setInt(*slots[0], AAFModel::Pid::slotPhysicalTrack, 1, 4);
            writeSegment(*slots[0], AAFModel::Pid::slotSegment, "Segment-4803",
                         f.tape ? clip(*f.tape, 1 << 20, spans_.contains(f.id) ? spans_[f.id].second : 0)
                                : clip(AAFMobID{}, 1 << 20));
            const std::uint8_t descriptorClass = f.media == Media::wave   ? AAFModel::Class::wavDescriptor
                                                 : f.media == Media::aifc ? AAFModel::Class::aifcDescriptor
                                                 : f.media == Media::pcm  ? AAFModel::Class::pcmDescriptor
                                                                          : AAFModel::Class::tapeDescriptor;
            auto descriptor = writer_.addStrong(*mob, AAFModel::Pid::sourceMobDescriptor, "Desc-4701",
                                                AAFModel::classID(descriptorClass));
            if (f.media != Media::tape) {
                writer_.setRational(*descriptor, AAFModel::Pid::fileSampleRate, f.rate, 1);
                if (spans_.contains(f.id)) writer_.setInt(*descriptor, AAFModel::Pid::fileLength, spans_[f.id].first, 8);
                if (f.summary) {
                    writer_.setData(*descriptor, f.media == Media::aifc ? AAFModel::Pid::aifcSummary : AAFModel::Pid::wavSummary, *f.summary);
                } else {
                    writer_.setRational(*descriptor, AAFModel::Pid::soundSamplingRate, f.rate, 1);
                    writer_.setInt(*descriptor, AAFModel::Pid::soundChannels, f.channels, 4);
                    writer_.setInt(*descriptor, AAFModel::Pid::soundQuantizationBits, f.bits, 4);
                }
            }
            if (f.locator) {
                auto locators = writer_.addStrongVector(*descriptor, AAFModel::Pid::descriptorLocator, "Locators-2f01",
                                                        {AAFModel::classID(AAFModel::Class::networkLocator)});
                writer_.setString(*locators[0], AAFModel::Pid::locatorURL, *f.locator);
            }
            if (f.embedded || f.embeddedSize) embedded.push_back(&f);
        }
        if (!embedded.empty()) {
            auto data = writer_.addStrongVector(*content_, AAFModel::Pid::contentEssenceData, "EssData-1902",
                                                std::vector<AAFAUID>(embedded.size(), AAFModel::classID(AAFModel::Class::essenceData)));
            for (std::size_t i = 0; i < embedded.size(); ++i) {
                writer_.setMobID(*data[i], AAFModel::Pid::essenceDataMobID, embedded[i]->id);
                if (embedded[i]->embedded) {
                    writer_.setDataStream(*data[i], AAFModel::Pid::essenceDataData, "Data-2702", *embedded[i]->embedded);
                } else {
                    writer_.setDataStream(*data[i], AAFModel::Pid::essenceDataData, "Data-2702", *embedded[i]->embeddedSize,
                                          [](std::uint64_t offset, std::span<std::uint8_t> into) {
                                              for (std::size_t k = 0; k < into.size(); ++k)
                                                  into[k] = static_cast<std::uint8_t>((offset + k) * 7);
                                          });
                }
            }
        }
        if (!extensions_.empty()) {
            std::vector<AAFAUID> defs(extensions_.size(), AAFModel::classID(0x01));
            std::vector<std::string> keys;
            for (const auto& [id, parent] : extensions_) keys.emplace_back(id.begin(), id.end());
            auto elements = writer_.addStrongSet(*meta_, AAFModel::Pid::metaClassDefinitions, "ClassDefs-0003", defs,
                                                 AAFModel::Pid::metaIdentification, keys);
            for (std::size_t i = 0; i < extensions_.size(); ++i) {
                writer_.setAUID(*elements[i], AAFModel::Pid::metaIdentification, extensions_[i].first);
                writer_.setWeakReference(*elements[i], AAFModel::Pid::metaParentClass, AAFModel::Pid::metaIdentification,
                                         std::string(extensions_[i].second.begin(), extensions_[i].second.end()));
            }
        }
        writer_.finish();
        file_.write(path);
    }

    AAFObjectWriter& writer() { return writer_; }
    CompoundFileWriter& file() { return file_; }

private:
    struct Master {
        AAFMobID id;
        std::string name;
        AAFMobID file;
        std::int64_t length;
        int channels;
    };
    struct Composition {
        AAFMobID id;
        std::string name;
        std::vector<Track> tracks;
        std::optional<std::pair<std::int64_t, bool>> timecode;
        int fps;
        std::vector<Marker> markers;
    };

    void timelineSlot(W::Object& slot, std::int64_t id, std::pair<int, int> rate, const std::string& name) {
        writer_.setInt(slot, AAFModel::Pid::slotID, id, 4);
        if (!name.empty()) writer_.setString(slot, AAFModel::Pid::slotName, name);
        writer_.setRational(slot, AAFModel::Pid::timelineSlotEditRate, rate.first, rate.second);
        writer_.setInt(slot, AAFModel::Pid::timelineSlotOrigin, 0, 8);
    }

    void soundComponent(W::Object& object, std::int64_t length) {
        writer_.setWeakReference(object, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification,
                                 std::string(AAFModel::Definition::sound.begin(), AAFModel::Definition::sound.end()));
        writer_.setInt(object, AAFModel::Pid::componentLength, length, 8);
    }

    static std::string indirect(double value) {
        std::string bytes(1, 0x4C);
        const AAFAUID type = aafAUID("01010200-0000-0000-060e-2b3401040101");  // a 64-bit float
        bytes.append(type.begin(), type.end());
        char raw[8];
        std::memcpy(raw, &value, 8);
        bytes.append(raw, 8);
        return bytes;
    }

    static AAFAUID classFor(const Seg& s) {
        using K = Seg::Kind;
        switch (s.kind) {
            case K::sequence: return AAFModel::classID(AAFModel::Class::sequence);
            case K::clip: return AAFModel::classID(AAFModel::Class::sourceClip);
            case K::filler: return AAFModel::classID(AAFModel::Class::filler);
            case K::transition: return AAFModel::classID(AAFModel::Class::transition);
            case K::selector: return AAFModel::classID(AAFModel::Class::selector);
            case K::raw: return s.classID;
            case K::scope: return AAFModel::classID(AAFModel::Class::nestedScope);
            case K::reference: return AAFModel::classID(AAFModel::Class::scopeReference);
            default: return AAFModel::classID(AAFModel::Class::operationGroup);
        }
    }

    void fillSegment(W::Object& object, const Seg& s) {
        using K = Seg::Kind;
        soundComponent(object, s.length);
        if (s.kind == K::sequence || s.kind == K::raw) {
            std::vector<AAFAUID> classes;
            for (const auto& c : s.children) classes.push_back(classFor(c));
            auto elements = writer_.addStrongVector(object, AAFModel::Pid::sequenceComponents, "Components-1001", classes);
            for (std::size_t i = 0; i < s.children.size(); ++i) fillSegment(*elements[i], s.children[i]);
        } else if (s.kind == K::scope) {
            std::vector<AAFAUID> classes;
            for (const auto& c : s.children) classes.push_back(classFor(c));
            auto slots = writer_.addStrongVector(object, AAFModel::Pid::nestedScopeSlots, "Slots-0c01", classes);
            for (std::size_t i = 0; i < s.children.size(); ++i) fillSegment(*slots[i], s.children[i]);
        } else if (s.kind == K::reference) {
            writer_.setInt(object, AAFModel::Pid::scopeRelativeScope, s.start, 4);
            writer_.setInt(object, AAFModel::Pid::scopeRelativeSlot, s.slot, 4);
        } else if (s.kind == K::clip) {
            writer_.setMobID(object, AAFModel::Pid::sourceID, s.source);
            writer_.setInt(object, AAFModel::Pid::sourceMobSlotID, s.slot, 4);
            writer_.setInt(object, AAFModel::Pid::startTime, s.start, 8);
            if (s.fadeIn) writer_.setInt(object, AAFModel::Pid::fadeInLength, s.fadeIn, 8);
            if (s.fadeOut) writer_.setInt(object, AAFModel::Pid::fadeOutLength, s.fadeOut, 8);
            if (!s.monoSlots.empty()) {
                std::string ids;
                for (const std::uint32_t id : s.monoSlots)
                    for (int i = 0; i < 4; ++i) ids += static_cast<char>((id >> (8 * i)) & 0xFF);
                writer_.setData(object, AAFModel::Pid::monoSourceSlotIDs, ids);
            }
        } else if (s.kind == K::transition) {
            auto group = writer_.addStrong(object, AAFModel::Pid::transitionOperation, "OpGroup-1801",
                                           AAFModel::classID(AAFModel::Class::operationGroup));
            soundComponent(*group, s.length);
            operationDefinition(*group, AAFModel::Definition::monoAudioDissolve);
        } else if (s.kind == K::gain || s.kind == K::pan || s.kind == K::effect) {
            operationDefinition(*group(object), s.kind == K::gain ? AAFModel::Definition::monoAudioGain
                                                : s.kind == K::pan ? AAFModel::Definition::monoAudioPan
                                                                   : aafAUID("12345678-0000-0000-0000-000000000001"));
            auto inputs = writer_.addStrongVector(object, AAFModel::Pid::operationInputs, "Inputs-0b02", {classFor(s.children[0])});
            fillSegment(*inputs[0], s.children[0]);
            if (s.kind == K::effect) return;
            auto parameters = writer_.addStrongVector(object, AAFModel::Pid::operationParameters, "Params-0b03",
                                                      {AAFModel::classID(s.varying ? AAFModel::Class::varyingValue : AAFModel::Class::constantValue)});
            const AAFAUID& definition = s.kind == K::gain ? AAFModel::Definition::amplitude : AAFModel::Definition::pan;
            writer_.setWeakReference(*parameters[0], AAFModel::Pid::parameterDefinition, AAFModel::Pid::definitionIdentification,
                                     std::string(definition.begin(), definition.end()));
            if (!s.varying) {
                writer_.setData(*parameters[0], AAFModel::Pid::constantValue, indirect(s.value));
            } else {
                const AAFAUID& linear = AAFModel::Definition::linearInterpolation;
                writer_.setWeakReference(*parameters[0], AAFModel::Pid::varyingInterpolation, AAFModel::Pid::definitionIdentification,
                                         std::string(linear.begin(), linear.end()));
                auto points = writer_.addStrongVector(*parameters[0], AAFModel::Pid::varyingPoints, "Points-4e02",
                                                      std::vector<AAFAUID>(s.points.size(), AAFModel::classID(AAFModel::Class::controlPoint)));
                for (std::size_t i = 0; i < s.points.size(); ++i) {
                    writer_.setRational(*points[i], AAFModel::Pid::controlPointTime, s.points[i].first.first, s.points[i].first.second);
                    writer_.setData(*points[i], AAFModel::Pid::controlPointValue, indirect(s.points[i].second));
                }
            }
        }
    }

    W::Object* group(W::Object& object) { return &object; }

    void operationDefinition(W::Object& object, const AAFAUID& id) {
        writer_.setWeakReference(object, AAFModel::Pid::operationDefinition, AAFModel::Pid::definitionIdentification,
                                 std::string(id.begin(), id.end()));
    }

    void writeSegment(W::Object& owner, std::uint16_t pid, const std::string& name, const Seg& s) {
        auto object = writer_.addStrong(owner, pid, name, classFor(s));
        fillSegment(*object, s);
    }

    void writeComposition(W::Object& mob, const Composition& c) {
        writer_.setMobID(mob, AAFModel::Pid::mobID, c.id);
        writer_.setString(mob, AAFModel::Pid::mobName, c.name);
        if (topLevel_ == c.id) writer_.setAUID(mob, AAFModel::Pid::mobUsageCode, AAFWriterModel::Definition::usageTopLevel);
        std::vector<AAFAUID> classes(c.tracks.size(), AAFModel::classID(AAFModel::Class::timelineMobSlot));
        if (c.timecode) classes.push_back(AAFModel::classID(AAFModel::Class::timelineMobSlot));
        if (!c.markers.empty()) classes.push_back(AAFModel::classID(AAFModel::Class::eventMobSlot));
        auto slots = writer_.addStrongVector(mob, AAFModel::Pid::mobSlots, "Slots-4403", classes);
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.tracks.size(); ++i, ++at) {
            const Track& t = c.tracks[i];
            timelineSlot(*slots[at], t.slotID ? t.slotID : static_cast<std::int64_t>(i + 1), t.rate, t.name);
            writeSegment(*slots[at], AAFModel::Pid::slotSegment, "Segment-4803", t.segment);
        }
        if (c.timecode) {
            auto& slot = *slots[at++];
            timelineSlot(slot, 100, {c.fps == 30 ? 30000 : c.fps, c.fps == 30 ? 1001 : 1}, "TC");
            auto tc = writer_.addStrong(slot, AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::classID(AAFModel::Class::timecode));
            writer_.setWeakReference(*tc, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification,
                                     std::string(AAFModel::Definition::timecode.begin(), AAFModel::Definition::timecode.end()));
            writer_.setInt(*tc, AAFModel::Pid::componentLength, 1000000, 8);
            writer_.setInt(*tc, AAFModel::Pid::timecodeStart, c.timecode->first, 8);
            writer_.setInt(*tc, AAFModel::Pid::timecodeFPS, c.fps, 2);
            writer_.setInt(*tc, AAFModel::Pid::timecodeDrop, c.timecode->second ? 1 : 0, 1);
        }
        if (!c.markers.empty()) {
            auto& slot = *slots[at++];
            writer_.setInt(slot, AAFModel::Pid::slotID, 1000, 4);
            writer_.setRational(slot, AAFModel::Pid::eventSlotEditRate, 25, 1);
            auto sequence = writer_.addStrong(slot, AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::classID(AAFModel::Class::sequence));
            auto events = writer_.addStrongVector(*sequence, AAFModel::Pid::sequenceComponents, "Components-1001",
                                                  std::vector<AAFAUID>(c.markers.size(), AAFModel::classID(AAFModel::Class::commentMarker)));
            for (std::size_t i = 0; i < c.markers.size(); ++i) {
                writer_.setInt(*events[i], AAFModel::Pid::eventPosition, c.markers[i].position, 8);
                writer_.setString(*events[i], AAFModel::Pid::eventComment, c.markers[i].comment);
            }
        }
    }

    CompoundFileWriter file_;
    AAFObjectWriter writer_;
    Obj root_, meta_, header_, content_, ident_;
    std::string company_, product_ = "Test Editor";
    std::vector<std::pair<AAFAUID, AAFAUID>> extensions_;
    std::vector<FileMob> files_;
    std::map<AAFMobID, std::pair<std::int64_t, std::int64_t>> spans_;
    std::vector<Master> masters_;
    std::vector<Composition> compositions_;
    std::optional<AAFMobID> topLevel_;
};

}  // namespace tarvello::testing
