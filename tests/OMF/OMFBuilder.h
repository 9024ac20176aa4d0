#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "BentoBuilder.h"

// OMF 2.x objects on top of the Bento writer: a header, compositions with
// slots, sequences, clips, transitions and effects, master and source mobs with
// embedded or external audio.
namespace tarvello::omftest {

struct UID {
    std::uint32_t a, b, c;
};

class OMFBuilder {
public:
    // The header is the container's table object (object 1), as OMF writers lay it out.
    // `headerOrder` is the order the header declares for OMF values, when it
    // differs from the container's (object IDs always follow the container).
    explicit OMFBuilder(OMFByteOrder order = OMFByteOrder::little, int major = 2,
                        std::optional<OMFByteOrder> headerOrder = std::nullopt)
        : bento_(order, major), values_(headerOrder.value_or(order)) {
        header_ = BentoBuilder::tocObject;
        classOf(header_, "HEAD");
        bento_.add(header_, "OMFI:HEAD:ByteOrder", values_ == OMFByteOrder::big ? Bytes{'M', 'M'} : Bytes{'I', 'I'}, "omfi:Int16");
        bento_.add(header_, "OMFI:HEAD:Version", Bytes{2, 0}, "omfi:VersionType");
        sound_ = object("DDEF");
        bento_.add(sound_, "OMFI:DDEF:DataKindID", BentoBuilder::text("omfi:data:Sound"), "omfi:UniqueName");
        picture_ = object("DDEF");
        bento_.add(picture_, "OMFI:DDEF:DataKindID", BentoBuilder::text("omfi:data:Picture"), "omfi:UniqueName");
    }

    BentoBuilder& bento() { return bento_; }
    std::uint32_t header() const { return header_; }
    std::uint32_t sound() const { return sound_; }
    std::uint32_t picture() const { return picture_; }

    std::uint32_t object(const std::string& classCode) {
        const std::uint32_t id = next_++;
        classOf(id, classCode);
        if (classCode == "CMOB" || classCode == "MMOB" || classCode == "SMOB") mobs_.push_back(id);
        if (classCode == "WAVE" || classCode == "AIFC") mediaData_.push_back(id);
        return id;
    }

    void i16(std::uint32_t o, const std::string& p, std::int64_t v) {
        bento_.add(o, p, value16(static_cast<std::uint64_t>(v)), "omfi:Int16");
    }
    void i32(std::uint32_t o, const std::string& p, std::int64_t v) {
        bento_.add(o, p, value32(static_cast<std::uint64_t>(v)), "omfi:Int32");
    }
    void i64(std::uint32_t o, const std::string& p, std::int64_t v) {
        bento_.add(o, p, value64(static_cast<std::uint64_t>(v)), "omfi:Int64");
    }
    // A length or position: 32 bits unless the value needs 64 (omfi:Length32 and omfi:Length64).
    void length(std::uint32_t o, const std::string& p, std::int64_t v) {
        if (v >= INT32_MIN && v <= INT32_MAX) {
            bento_.add(o, p, value32(static_cast<std::uint32_t>(v)), "omfi:Length32");
        } else {
            bento_.add(o, p, value64(static_cast<std::uint64_t>(v)), "omfi:Length64");
        }
    }
    void boolean(std::uint32_t o, const std::string& p, bool v) { bento_.add(o, p, Bytes{v ? std::uint8_t{1} : std::uint8_t{0}}, "omfi:Boolean"); }
    void rational(std::uint32_t o, const std::string& p, std::int32_t n, std::int32_t d) {
        Bytes value = value32(static_cast<std::uint32_t>(n));
        Bytes denominator = value32(static_cast<std::uint32_t>(d));
        value.insert(value.end(), denominator.begin(), denominator.end());
        bento_.add(o, p, value, "omfi:Rational");
    }
    void uid(std::uint32_t o, const std::string& p, UID id) {
        Bytes value;
        for (std::uint32_t part : {id.a, id.b, id.c}) {
            Bytes bytes = value32(part);
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
        bento_.add(o, p, value, "omfi:UID");
    }
    // An object reference: a reference key in the container's byte order, with the
    // recording object that maps it to its object (here the key is the object's ID).
    void ref(std::uint32_t o, const std::string& p, std::uint32_t target) {
        const std::uint32_t recorder = next_++;
        bento_.addReferences(o, p, containerNumber(target), "omfi:ObjRef", recorder);
        bento_.addReferenceList(recorder, {{target, target}});
    }
    // An array of references: a 16-bit count in the header's order, then the keys.
    void refs(std::uint32_t o, const std::string& p, const std::vector<std::uint32_t>& targets) {
        Bytes value = value16(targets.size());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (std::uint32_t target : targets) {
            Bytes bytes = containerNumber(target);
            value.insert(value.end(), bytes.begin(), bytes.end());
            pairs.emplace_back(target, target);
        }
        const std::uint32_t recorder = next_++;
        bento_.addReferences(o, p, value, "omfi:ObjRefArray", recorder);
        bento_.addReferenceList(recorder, pairs);
    }
    void text(std::uint32_t o, const std::string& p, const std::string& value) {
        bento_.add(o, p, BentoBuilder::text(value), "omfi:String");
    }

    // ---- Composition parts ----

    std::uint32_t composition(const std::string& name, UID id, const std::vector<std::uint32_t>& slots) {
        const std::uint32_t mob = object("CMOB");
        text(mob, "OMFI:MOBJ:Name", name);
        uid(mob, "OMFI:MOBJ:MobID", id);
        refs(mob, "OMFI:MOBJ:Slots", slots);
        return mob;
    }

    std::uint32_t trackDescription(std::uint32_t trackID, const std::string& name = {}, std::int64_t origin = 0,
                                   std::int64_t physical = 0) {
        const std::uint32_t description = object("TRKD");
        i32(description, "OMFI:TRKD:TrackID", trackID);
        if (!name.empty()) text(description, "OMFI:TRKD:TrackName", name);
        if (origin != 0) length(description, "OMFI:TRKD:Origin", origin);
        if (physical != 0) i32(description, "OMFI:TRKD:PhysicalTrack", physical);
        return description;
    }

    std::uint32_t slot(std::uint32_t segment, std::int32_t rateNumerator, std::int32_t rateDenominator,
                       std::uint32_t description = 0) {
        const std::uint32_t s = object("MSLT");
        if (segment != 0) ref(s, "OMFI:MSLT:Segment", segment);
        rational(s, "OMFI:MSLT:EditRate", rateNumerator, rateDenominator);
        if (description != 0) ref(s, "OMFI:MSLT:TrackDesc", description);
        return s;
    }

    std::uint32_t sequence(const std::vector<std::uint32_t>& components, std::int64_t length = 0) {
        const std::uint32_t s = object("SEQU");
        ref(s, "OMFI:CPNT:DataKind", sound_);
        refs(s, "OMFI:SEQU:Components", components);
        this->length(s, "OMFI:CPNT:Length", length);
        return s;
    }

    std::uint32_t clip(std::int64_t length, UID source, std::uint32_t trackID = 1, std::int64_t start = 0,
                       const std::string& name = {}) {
        const std::uint32_t c = object("SCLP");
        ref(c, "OMFI:CPNT:DataKind", sound_);
        this->length(c, "OMFI:CPNT:Length", length);
        uid(c, "OMFI:SCLP:SourceID", source);
        i32(c, "OMFI:SCLP:SourceTrackID", trackID);
        this->length(c, "OMFI:SCLP:StartTime", start);
        if (!name.empty()) text(c, "OMFI:CPNT:Name", name);
        return c;
    }

    std::uint32_t filler(std::int64_t length) {
        const std::uint32_t f = object("FILL");
        this->length(f, "OMFI:CPNT:Length", length);
        return f;
    }

    std::uint32_t effectDefinition(const std::string& identifier) {
        const std::uint32_t definition = object("EDEF");
        text(definition, "OMFI:EDEF:EffectID", identifier);
        return definition;
    }

    std::uint32_t effectSlot(std::int32_t argID, std::uint32_t value) {
        const std::uint32_t s = object("ESLT");
        i32(s, "OMFI:ESLT:ArgID", argID);
        ref(s, "OMFI:ESLT:ArgValue", value);
        return s;
    }

    std::uint32_t effect(const std::string& identifier, std::int64_t length, const std::vector<std::uint32_t>& slots) {
        const std::uint32_t e = object("EFFE");
        this->length(e, "OMFI:CPNT:Length", length);
        ref(e, "OMFI:EFFE:EffectKind", effectDefinition(identifier));
        refs(e, "OMFI:EFFE:EffectSlots", slots);
        return e;
    }

    std::uint32_t constant(std::int32_t numerator, std::int32_t denominator) {
        const std::uint32_t value = object("CVAL");
        rational(value, "OMFI:CVAL:Value", numerator, denominator);
        return value;
    }

    // A transition: a plain linear dissolve, or (dissolve false) a cut at `cutPoint`.
    std::uint32_t transition(std::int64_t length, bool dissolve, std::int64_t cutPoint = 0) {
        const std::uint32_t t = object("TRAN");
        this->length(t, "OMFI:CPNT:Length", length);
        this->length(t, "OMFI:TRAN:CutPoint", cutPoint);
        ref(t, "OMFI:TRAN:Effect",
            effect(dissolve ? "omfi:effect:SimpleMonoAudioDissolve" : "omfi:effect:VideoDissolve", length, {}));
        return t;
    }

    std::uint32_t timecode(std::int64_t fps, bool drop, std::int64_t start) {
        const std::uint32_t t = object("TCCP");
        bento_.add(t, "OMFI:TCCP:FPS", value16(static_cast<std::uint64_t>(fps)), "omfi:UInt16");
        boolean(t, "OMFI:TCCP:Drop", drop);
        length(t, "OMFI:TCCP:Start", start);
        return t;
    }

    // ---- Sources ----

    // A source mob with one audio track (track ID 1) at `rate`, described by a
    // WAVE descriptor, with its audio embedded (`embeddedAudio` not empty) or
    // found through a Unix locator.
    std::uint32_t sourceMob(UID id, const std::string& name, std::int32_t rate, const Bytes& embeddedAudio,
                            const std::string& locatorPath = {}, std::int64_t physical = 0) {
        const std::uint32_t descriptor = object("WAVD");
        rational(descriptor, "OMFI:MDFL:SampleRate", rate, 1);
        if (!locatorPath.empty()) {
            const std::uint32_t locator = object("UNXL");
            text(locator, "OMFI:UNXL:PathName", locatorPath);
            refs(descriptor, "OMFI:MDES:Locator", {locator});
        }
        const std::uint32_t track = sequence({}, 0);
        const std::uint32_t mob = object("SMOB");
        if (!name.empty()) text(mob, "OMFI:MOBJ:Name", name);
        uid(mob, "OMFI:MOBJ:MobID", id);
        ref(mob, "OMFI:SMOB:MediaDescription", descriptor);
        refs(mob, "OMFI:MOBJ:Slots", {slot(track, rate, 1, trackDescription(1, {}, 0, physical))});
        if (!embeddedAudio.empty()) {
            const std::uint32_t data = object("WAVE");
            uid(data, "OMFI:MDAT:MobID", id);
            bento_.add(data, "OMFI:WAVE:AudioData", embeddedAudio, "omfi:DataValue");
        }
        return mob;
    }

    // A master mob whose track 1 plays `source` from `start`.
    std::uint32_t masterMob(UID id, UID source, std::int32_t rate, std::int64_t start = 0, std::int64_t origin = 0) {
        const std::uint32_t mob = object("MMOB");
        uid(mob, "OMFI:MOBJ:MobID", id);
        refs(mob, "OMFI:MOBJ:Slots", {slot(clip(1000000, source, 1, start), rate, 1, trackDescription(1, {}, origin))});
        return mob;
    }

    // The header's lists of mobs and media data, then the container.
    Bytes build() {
        if (!listed_) {
            refs(header_, "OMFI:HEAD:Mobs", mobs_);
            if (!mediaData_.empty()) refs(header_, "OMFI:HEAD:MediaData", mediaData_);
            listed_ = true;
        }
        bento_.seedObjects(next_);
        return bento_.build();
    }

private:
    // A class is four characters without a terminator (omfi:ClassID), stored in the table.
    void classOf(std::uint32_t o, const std::string& classCode) {
        Bytes code(classCode.begin(), classCode.end());
        code.resize(4, ' ');
        bento_.add(o, "OMFI:OOBJ:ObjClass", code, "omfi:ClassID");
    }
    Bytes valueNumber(std::uint64_t v, int width) const {
        Bytes out;
        putUnsigned(out, v, width, values_);
        return out;
    }
    Bytes value16(std::uint64_t v) const { return valueNumber(v, 2); }
    Bytes value32(std::uint64_t v) const { return valueNumber(v, 4); }
    Bytes value64(std::uint64_t v) const { return valueNumber(v, 8); }
    Bytes containerNumber(std::uint32_t value) const {
        Bytes out;
        putUnsigned(out, value, 4, bento_.order());
        return out;
    }

    BentoBuilder bento_;
    OMFByteOrder values_;
    std::uint32_t next_ = BentoBuilder::firstUserObject;
    std::vector<std::uint32_t> mobs_;
    std::vector<std::uint32_t> mediaData_;
    bool listed_ = false;
    std::uint32_t header_ = 0;
    std::uint32_t sound_ = 0;
    std::uint32_t picture_ = 0;
};

// A small PCM WAVE file: 16-bit, `channels` channels, `frames` frames of silence.
inline Bytes waveFile(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
    Bytes out = {'R', 'I', 'F', 'F'};
    const std::uint32_t data = frames * channels * 2;
    putUnsigned(out, 36 + data, 4, OMFByteOrder::little);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0});
    putUnsigned(out, channels, 2, OMFByteOrder::little);
    putUnsigned(out, rate, 4, OMFByteOrder::little);
    putUnsigned(out, rate * channels * 2, 4, OMFByteOrder::little);
    putUnsigned(out, channels * 2u, 2, OMFByteOrder::little);
    putUnsigned(out, 16, 2, OMFByteOrder::little);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    putUnsigned(out, data, 4, OMFByteOrder::little);
    out.resize(out.size() + data, 0);
    return out;
}

}  // namespace tarvello::omftest
