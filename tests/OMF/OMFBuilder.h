#pragma once

#include <cstdint>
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
    explicit OMFBuilder(OMFByteOrder order = OMFByteOrder::little, int major = 2) : bento_(order, major) {
        header_ = object("HEAD");
        bento_.add(header_, "OMFI:HEAD:ByteOrder", order == OMFByteOrder::big ? Bytes{'M', 'M'} : Bytes{'I', 'I'});
        sound_ = object("DDEF");
        bento_.add(sound_, "OMFI:DDEF:DataKindID", BentoBuilder::text("omfi:data:Sound"));
        picture_ = object("DDEF");
        bento_.add(picture_, "OMFI:DDEF:DataKindID", BentoBuilder::text("omfi:data:Picture"));
    }

    BentoBuilder& bento() { return bento_; }
    std::uint32_t header() const { return header_; }
    std::uint32_t sound() const { return sound_; }
    std::uint32_t picture() const { return picture_; }

    std::uint32_t object(const std::string& classCode) {
        const std::uint32_t id = next_++;
        bento_.add(id, "OMFI:OOBJ:ObjClass", BentoBuilder::text(classCode));
        return id;
    }

    void i16(std::uint32_t o, const std::string& p, std::int64_t v) { bento_.add(o, p, bento_.u16(static_cast<std::uint64_t>(v))); }
    void i32(std::uint32_t o, const std::string& p, std::int64_t v) { bento_.add(o, p, bento_.u32(static_cast<std::uint64_t>(v))); }
    void i64(std::uint32_t o, const std::string& p, std::int64_t v) { bento_.add(o, p, bento_.u64(static_cast<std::uint64_t>(v))); }
    void rational(std::uint32_t o, const std::string& p, std::int32_t n, std::int32_t d) {
        Bytes value = bento_.u32(static_cast<std::uint32_t>(n));
        Bytes denominator = bento_.u32(static_cast<std::uint32_t>(d));
        value.insert(value.end(), denominator.begin(), denominator.end());
        bento_.add(o, p, value);
    }
    void uid(std::uint32_t o, const std::string& p, UID id) {
        Bytes value;
        for (std::uint32_t part : {id.a, id.b, id.c}) {
            Bytes bytes = bento_.u32(part);
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
        bento_.add(o, p, value);
    }
    void ref(std::uint32_t o, const std::string& p, std::uint32_t target) { bento_.add(o, p, bento_.u32(target)); }
    void refs(std::uint32_t o, const std::string& p, const std::vector<std::uint32_t>& targets) {
        Bytes value = bento_.u16(targets.size());
        for (std::uint32_t target : targets) {
            Bytes bytes = bento_.u32(target);
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
        bento_.add(o, p, value);
    }
    void text(std::uint32_t o, const std::string& p, const std::string& value) { bento_.add(o, p, BentoBuilder::text(value)); }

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
        if (origin != 0) i64(description, "OMFI:TRKD:Origin", origin);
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
        i64(s, "OMFI:CPNT:Length", length);
        return s;
    }

    std::uint32_t clip(std::int64_t length, UID source, std::uint32_t trackID = 1, std::int64_t start = 0,
                       const std::string& name = {}) {
        const std::uint32_t c = object("SCLP");
        ref(c, "OMFI:CPNT:DataKind", sound_);
        i64(c, "OMFI:CPNT:Length", length);
        uid(c, "OMFI:SCLP:SourceID", source);
        i32(c, "OMFI:SCLP:SourceTrackID", trackID);
        i64(c, "OMFI:SCLP:StartTime", start);
        if (!name.empty()) text(c, "OMFI:CPNT:Name", name);
        return c;
    }

    std::uint32_t filler(std::int64_t length) {
        const std::uint32_t f = object("FILL");
        i64(f, "OMFI:CPNT:Length", length);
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
        i64(e, "OMFI:CPNT:Length", length);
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
        i64(t, "OMFI:CPNT:Length", length);
        i64(t, "OMFI:TRAN:CutPoint", cutPoint);
        ref(t, "OMFI:TRAN:Effect",
            effect(dissolve ? "omfi:effect:SimpleMonoAudioDissolve" : "omfi:effect:VideoDissolve", length, {}));
        return t;
    }

    std::uint32_t timecode(std::int64_t fps, bool drop, std::int64_t start) {
        const std::uint32_t t = object("TCCP");
        i16(t, "OMFI:TCCP:FPS", fps);
        i16(t, "OMFI:TCCP:Drop", drop ? 1 : 0);
        i64(t, "OMFI:TCCP:Start", start);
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
            bento_.add(data, "OMFI:WAVE:AudioData", embeddedAudio);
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

    Bytes build() { return bento_.build(); }

private:
    BentoBuilder bento_;
    std::uint32_t next_ = 1000;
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
