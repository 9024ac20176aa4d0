/*
 * Converts an export plan to canonical JSON and reads it back, and answers how two neighbouring
 * clips join. Writing starts at the document's to_json, which walks down through tracks to clips,
 * fades and curves, and canonicalJSON then fixes the byte form. Reading starts at decode, which
 * hands each nested value to a small reader together with a path, so that a failure can name the
 * place where it happened. The key names are spelled separately in the writing and the reading
 * half, so a field must change in both together. No state is kept between calls. The clip
 * predicates at the end work on the fields alone, in the document's edit units.
 */
#include "Tarvello/AAF/Export/AAFExportDocument.h"

#include <nlohmann/json.hpp>

#include "Platform/Coding/CanonicalJSON.h"
#include "Platform/Coding/PathJSON.h"
#include "Platform/Coding/RecordDecoding.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

#ifndef TARVELLO_SHORT_VERSION
// A build may define this macro itself; the fallback only keeps Producer::current compiling when
// it does not.
#define TARVELLO_SHORT_VERSION ""
#endif

namespace tarvello {

using json = nlohmann::json;
namespace RD = RecordDecoding;
using AAFCoding::decodeList;
using AAFCoding::decodeOptional;
using AAFCoding::decodeRequired;
using RD::join;

namespace {

using Interpolation = AAFExportCurve::Interpolation;
// Used for reading only. Writing takes its names from AAFExportCurve::rawValue, so the two sets
// must agree, and a new enumerator needs an entry here and a larger array extent.
constexpr RD::RawValues<Interpolation, 4> interpolationNames{{{Interpolation::constant, "constant"},
                                                              {Interpolation::linear, "linear"},
                                                              {Interpolation::power, "power"},
                                                              {Interpolation::logarithmic, "logarithmic"}}};

// An empty optional leaves the key out altogether instead of writing null. A plan that does not
// use an optional field therefore has the same bytes as if the field did not exist, which keeps
// its digest unchanged.
template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Keeps the list order. A point at time 1/2 with value 3/4 becomes {"time":[1,2],"value":[3,4]},
// each rational passing through its to_json. Starting from json::array() makes an empty list come
// out as [], where a default json value would be null.
json points(const std::vector<AAFExportCurve::Point>& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back(json{{"time", p.time}, {"value", p.value}});
    return out;
}

Interpolation readInterpolation(const json& value, const std::string& path) {
    return AAFCoding::readEnum(value, path, interpolationNames, "Interpolation");
}

// Reads the shape of each point and keeps the order of the list. Both keys are required, and each
// rational is checked by decodeAAFExportRational.
std::vector<AAFExportCurve::Point> readPoints(const json& value, const std::string& path) {
    return decodeList<AAFExportCurve::Point>(value, path, [](const json& p, const std::string& at) {
        RD::requireObject(p, at);
        return AAFExportCurve::Point{decodeRequired(p, "time", at, decodeAAFExportRational),
                                     decodeRequired(p, "value", at, decodeAAFExportRational)};
    });
}

std::int64_t readInt(const json& object, std::string_view key, const std::string& path) {
    return decodeRequired(object, key, path, RD::readInt64);
}
std::string readText(const json& object, std::string_view key, const std::string& path) {
    return decodeRequired(object, key, path, RD::readString);
}
// The lambda adapts decodeList, which also wants an element reader, to the (value, path) form that
// decodeRequired calls.
std::vector<std::string> readTexts(const json& object, std::string_view key, const std::string& path) {
    return decodeRequired(object, key, path, [](const json& v, const std::string& at) {
        return decodeList<std::string>(v, at, RD::readString);
    });
}
std::optional<std::int64_t> optionalInt(const json& object, std::string_view key, const std::string& path) {
    return decodeOptional<std::int64_t>(object, key, path, RD::readInt64);
}
std::optional<std::string> optionalText(const json& object, std::string_view key, const std::string& path) {
    return decodeOptional<std::string>(object, key, path, RD::readString);
}

// All four keys are required, matching encodeFade, which writes all four unconditionally. The
// points stay in their written order; reversesPointTime is carried beside them and not applied
// here.
AAFExportDocument::Fade readFade(const json& value, const std::string& path) {
    RD::requireObject(value, path);
    AAFExportDocument::Fade fade;
    fade.length = readInt(value, "length", path);
    fade.interpolation = decodeRequired(value, "interpolation", path, readInterpolation);
    fade.points = decodeRequired(value, "points", path, readPoints);
    fade.reversesPointTime = decodeRequired(value, "reversesPointTime", path, RD::readBool);
    return fade;
}

AAFMediaVersion readVersion(const json& value, const std::string& path) {
    RD::requireObject(value, path);
    try {
        return value.get<AAFMediaVersion>();
    } catch (const json::exception& e) {
        // A missing or mistyped field inside the version surfaces as the library's own exception,
        // which knows nothing of the plan's path. Rethrowing it this way gives callers the same
        // kind of failure as the other readers.
        RD::failCorrupted(path, e.what());
    }
}

AAFExportDocument::Media readMedia(const json& v, const std::string& path) {
    RD::requireObject(v, path);
    AAFExportDocument::Media m;
    m.id = readText(v, "id", path);
    m.name = readText(v, "name", path);
    // readText runs first, as an argument, so the key must hold a string whatever bytesOr then
    // returns. The copy name below goes through optionalText instead because it may be absent.
    m.path = PathJSON::bytesOr(v, "path", readText(v, "path", path));
    m.version = decodeRequired(v, "version", path, readVersion);
    m.sampleRate = readInt(v, "sampleRate", path);
    m.channels = readInt(v, "channels", path);
    m.frames = readInt(v, "frames", path);
    m.copyName = PathJSON::bytesOr(v, "copyName", optionalText(v, "copyName", path));
    return m;
}

AAFExportDocument::Clip readClip(const json& v, const std::string& path) {
    RD::requireObject(v, path);
    AAFExportDocument::Clip c;
    c.id = readText(v, "id", path);
    c.sourceEventIDs = readTexts(v, "sourceEventIDs", path);
    c.mediaID = readText(v, "mediaID", path);
    c.start = readInt(v, "start", path);
    c.length = readInt(v, "length", path);
    c.sourceStart = readInt(v, "sourceStart", path);
    c.sourceChannel = optionalInt(v, "sourceChannel", path);
    c.name = optionalText(v, "name", path);
    c.gain = decodeOptional<AAFExportRational>(v, "gain", path, decodeAAFExportRational);
    c.automation = decodeOptional<AAFExportCurve>(v, "automation", path, decodeAAFExportCurve);
    c.fadeIn = decodeOptional<AAFExportDocument::Fade>(v, "fadeIn", path, readFade);
    c.fadeOut = decodeOptional<AAFExportDocument::Fade>(v, "fadeOut", path, readFade);
    c.muted = decodeRequired(v, "muted", path, RD::readBool);
    // The right side has no start or length of its own: it takes both from the clip, so only its
    // media, source position, channel and event IDs are read.
    c.right = decodeOptional<AAFExportDocument::Clip::ChannelSource>(
        v, "right", path, [](const json& r, const std::string& at) {
            RD::requireObject(r, at);
            AAFExportDocument::Clip::ChannelSource side;
            side.mediaID = readText(r, "mediaID", at);
            side.sourceStart = readInt(r, "sourceStart", at);
            side.sourceChannel = optionalInt(r, "sourceChannel", at);
            side.sourceEventIDs = readTexts(r, "sourceEventIDs", at);
            return side;
        });
    return c;
}

AAFExportDocument::Track readTrack(const json& v, const std::string& path) {
    RD::requireObject(v, path);
    AAFExportDocument::Track t;
    t.id = readText(v, "id", path);
    t.name = readText(v, "name", path);
    t.clips = decodeRequired(v, "clips", path, [](const json& list, const std::string& at) {
        return decodeList<AAFExportDocument::Clip>(list, at, readClip);
    });
    t.gain = decodeOptional<AAFExportRational>(v, "gain", path, decodeAAFExportRational);
    t.automation = decodeOptional<AAFExportCurve>(v, "automation", path, decodeAAFExportCurve);
    t.pan = decodeOptional<AAFExportRational>(v, "pan", path, decodeAAFExportRational);
    t.panAutomation = decodeOptional<AAFExportCurve>(v, "panAutomation", path, decodeAAFExportCurve);
    t.nameOrigin = decodeOptional<AAFClipEvent::ExportTrackNameOrigin>(v, "nameOrigin", path, decodeExportTrackNameOrigin);
    return t;
}

AAFExportDocument::Marker readMarker(const json& v, const std::string& path) {
    RD::requireObject(v, path);
    AAFExportDocument::Marker m;
    m.start = readInt(v, "start", path);
    m.length = readInt(v, "length", path);
    m.name = optionalText(v, "name", path);
    m.comment = optionalText(v, "comment", path);
    m.color = decodeOptional<std::vector<std::uint16_t>>(v, "color", path, [](const json& list, const std::string& at) {
        return decodeList<std::uint16_t>(list, at, [](const json& c, const std::string& p) {
            const std::int64_t component = RD::readInt64(c, p);
            // The check must come before the cast, because narrowing to 16 bits wraps: 65536 would
            // turn into 0 and -1 into 65535 without any error.
            if (component < 0 || component > 65535) RD::failCorrupted(p, "colour component out of range");
            return static_cast<std::uint16_t>(component);
        });
    });
    return m;
}

}  // namespace

// Numerator first, so -3/4 is written as [-3,4]. decodeAAFExportRational relies on this order and
// on there being exactly two elements.
void to_json(json& out, const AAFExportRational& value) { out = json::array({value.numerator, value.denominator}); }

void to_json(json& out, const AAFExportCurve& curve) {
    out = json{{"interpolation", AAFExportCurve::rawValue(curve.interpolation)}, {"points", points(curve.points)}};
}

namespace {

json encodeFade(const AAFExportDocument::Fade& fade) {
    return json{{"length", fade.length},
                {"interpolation", AAFExportCurve::rawValue(fade.interpolation)},
                {"points", points(fade.points)},
                {"reversesPointTime", fade.reversesPointTime}};
}

// The keys in the initialiser are those readClip requires, so they are written even at their
// default values, such as muted as false. The rest appear only when set. The canonical bytes
// depend on which keys are present, so moving one between the two groups changes the digest of
// existing plans.
json encodeClip(const AAFExportDocument::Clip& c) {
    json out{{"id", c.id},       {"sourceEventIDs", c.sourceEventIDs}, {"mediaID", c.mediaID},
             {"start", c.start}, {"length", c.length},                 {"sourceStart", c.sourceStart},
             {"muted", c.muted}};
    putOptional(out, "sourceChannel", c.sourceChannel);
    putOptional(out, "name", c.name);
    putOptional(out, "gain", c.gain);
    putOptional(out, "automation", c.automation);
    // Fade has no to_json overload in this code, so the fades are tested and encoded by hand and
    // not through putOptional.
    if (c.fadeIn) out["fadeIn"] = encodeFade(*c.fadeIn);
    if (c.fadeOut) out["fadeOut"] = encodeFade(*c.fadeOut);
    if (c.right) {
        // The right side's missing channel is the one key written as null.
        out["right"] = json{{"mediaID", c.right->mediaID},
                            {"sourceStart", c.right->sourceStart},
                            {"sourceChannel", c.right->sourceChannel ? json(*c.right->sourceChannel) : json(nullptr)},
                            {"sourceEventIDs", c.right->sourceEventIDs}};
    }
    return out;
}

}  // namespace

void to_json(json& out, const AAFExportDocument& d) {
    // Begins as an array so that a plan with no media still writes [], which the required "media"
    // key needs on reading. The tracks and clips lists are started the same way for the same
    // reason.
    json media = json::array();
    for (const auto& m : d.media) {
        json entry{{"id", m.id},
                   {"name", m.name},
                   {"version", m.version},
                   {"sampleRate", m.sampleRate},
                   {"channels", m.channels},
                   {"frames", m.frames}};
        // Paths go through PathJSON here and through bytesOr in readMedia; the two sides have to
        // stay paired, as they do for copyName and mediaFolder.
        PathJSON::put(entry, "path", m.path);
        PathJSON::putOptional(entry, "copyName", m.copyName);
        media.push_back(std::move(entry));
    }
    json tracks = json::array();
    for (const auto& t : d.tracks) {
        json clips = json::array();
        for (const auto& c : t.clips) clips.push_back(encodeClip(c));
        json entry{{"id", t.id}, {"name", t.name}, {"clips", std::move(clips)}};
        putOptional(entry, "gain", t.gain);
        putOptional(entry, "automation", t.automation);
        putOptional(entry, "pan", t.pan);
        putOptional(entry, "panAutomation", t.panAutomation);
        putOptional(entry, "nameOrigin", t.nameOrigin);
        tracks.push_back(std::move(entry));
    }
    out = json{{"schemaVersion", d.schemaVersion},
               {"projectID", d.projectID},
               {"title", d.title},
               {"editRate", d.editRate},
               {"length", d.length},
               {"media", std::move(media)},
               {"timecode", json{{"editRate", d.timecode.editRate},
                                 {"nominal", d.timecode.nominal},
                                 {"startFrame", d.timecode.startFrame},
                                 {"length", d.timecode.length},
                                 {"dropFrame", d.timecode.dropFrame}}},
               {"tracks", std::move(tracks)}};
    PathJSON::putOptional(out, "mediaFolder", d.mediaFolder);
    if (d.producer)
        out["producer"] = json{{"company", d.producer->company}, {"product", d.producer->product},
                               {"version", d.producer->version}};
    // No marker list and an empty one are different plans: the first writes no key, the second
    // writes "markers":[].
    if (d.markers) {
        json markers = json::array();
        for (const auto& m : *d.markers) {
            json entry{{"start", m.start}, {"length", m.length}};
            putOptional(entry, "name", m.name);
            putOptional(entry, "comment", m.comment);
            putOptional(entry, "color", m.color);
            markers.push_back(std::move(entry));
        }
        out["markers"] = std::move(markers);
    }
    // Once preparation is present, splitChannels is written even when false, since the reader
    // requires it; sampleRate is written only when set.
    if (d.mediaPreparation) {
        json preparation{{"splitChannels", d.mediaPreparation->splitChannels}};
        putOptional(preparation, "sampleRate", d.mediaPreparation->sampleRate);
        out["mediaPreparation"] = std::move(preparation);
    }
    putOptional(out, "mediaLocatorBase", d.mediaLocatorBase);
}

// Fails in two ways. Too few elements, as in [1], is a structural fault, while a denominator below
// 1 or a third element, as in [1,0] or [1,2,3], throws outOfRange. Both integers are read before
// that second test, so a non-integer among them is reported first. Because make reduces, [6,8]
// reads as 3/4 and would be written back as [3,4].
AAFExportRational decodeAAFExportRational(const json& value, const std::string& path) {
    RD::requireArray(value, path);
    // Has to precede the indexing below: operator[] on a const json array does not check its
    // bounds.
    if (value.size() < 2) RD::failCorrupted(path, "a rational needs a numerator and a denominator");
    const std::int64_t numerator = RD::readInt64(value[0], join(path, 0));
    const std::int64_t denominator = RD::readInt64(value[1], join(path, 1));
    if (denominator <= 0 || value.size() != 2) throw AAFExportRational::Failure(AAFExportRational::FailureCase::outOfRange);
    return AAFExportRational::make(numerator, denominator);
}

// Builds the curve directly and not through AAFExportCurve::from, since the plan already holds
// exact rationals and nothing needs approximating.
AAFExportCurve decodeAAFExportCurve(const json& value, const std::string& path) {
    RD::requireObject(value, path);
    return AAFExportCurve(decodeRequired(value, "interpolation", path, readInterpolation),
                          decodeRequired(value, "points", path, readPoints));
}

// The tarvello:: qualifier is needed because the member of the same name hides the free function
// here; unqualified, the call would not find it. json(*this) runs the document's to_json.
std::string AAFExportDocument::canonicalJSON() const { return tarvello::canonicalJSON(json(*this)); }

std::vector<std::uint8_t> AAFExportDocument::canonicalJSONData() const {
    const std::string bytes = canonicalJSON();
    return {bytes.begin(), bytes.end()};
}

// Empty or malformed text makes the parser throw, and the error is turned into a plan failure at
// the root, which the empty path denotes. Text that parses goes on to the overload below for the
// structural checks.
AAFExportDocument AAFExportDocument::decode(std::string_view bytes) {
    json parsed;
    try {
        parsed = json::parse(bytes);
    } catch (const json::parse_error& e) {
        RD::failCorrupted("", std::string("the plan is not JSON: ") + e.what());
    }
    return decode(parsed);
}

// The first fault throws, so a caller never gets a half-filled document. A new key should be read
// as optional if plans written before it are still to load, since a required key fails when it is
// absent.
AAFExportDocument AAFExportDocument::decode(const json& v) {
    const std::string path;
    RD::requireObject(v, path);
    AAFExportDocument d;
    d.schemaVersion = readInt(v, "schemaVersion", path);
    d.projectID = readText(v, "projectID", path);
    d.title = readText(v, "title", path);
    d.editRate = readInt(v, "editRate", path);
    d.length = readInt(v, "length", path);
    d.media = decodeRequired(v, "media", path, [](const json& list, const std::string& at) {
        return decodeList<Media>(list, at, readMedia);
    });
    d.timecode = decodeRequired(v, "timecode", path, [](const json& t, const std::string& at) {
        RD::requireObject(t, at);
        Timecode tc;
        tc.editRate = decodeRequired(t, "editRate", at, decodeAAFExportRational);
        tc.nominal = readInt(t, "nominal", at);
        tc.startFrame = readInt(t, "startFrame", at);
        tc.length = readInt(t, "length", at);
        tc.dropFrame = decodeRequired(t, "dropFrame", at, RD::readBool);
        return tc;
    });
    d.tracks = decodeRequired(v, "tracks", path, [](const json& list, const std::string& at) {
        return decodeList<Track>(list, at, readTrack);
    });
    d.mediaFolder = PathJSON::bytesOr(v, "mediaFolder", optionalText(v, "mediaFolder", path));
    d.producer = decodeOptional<Producer>(v, "producer", path, [](const json& p, const std::string& at) {
        RD::requireObject(p, at);
        Producer producer;
        producer.company = readText(p, "company", at);
        producer.product = readText(p, "product", at);
        producer.version = readText(p, "version", at);
        return producer;
    });
    d.markers = decodeOptional<std::vector<Marker>>(v, "markers", path, [](const json& list, const std::string& at) {
        return decodeList<Marker>(list, at, readMarker);
    });
    d.mediaPreparation = decodeOptional<MediaPreparation>(v, "mediaPreparation", path, [](const json& p, const std::string& at) {
        RD::requireObject(p, at);
        return MediaPreparation{decodeRequired(p, "splitChannels", at, RD::readBool), optionalInt(p, "sampleRate", at)};
    });
    d.mediaLocatorBase = optionalText(v, "mediaLocatorBase", path);
    return d;
}

// Starts from the defaults and replaces only what the dictionary supplies, so a value that is not
// an object yields the default producer. An empty name keeps the default product, whereas any
// string is accepted as the version. The company is not taken from the dictionary. The is_string
// test must come before get_ref, which throws on other types.
AAFExportDocument::Producer AAFExportDocument::Producer::fromInformation(const json& information) {
    Producer producer;
    if (!information.is_object()) return producer;
    if (auto name = information.find("CFBundleName"); name != information.end() && name->is_string() &&
                                                      !name->get_ref<const std::string&>().empty())
        producer.product = name->get<std::string>();
    if (auto version = information.find("CFBundleShortVersionString");
        version != information.end() && version->is_string())
        producer.version = version->get<std::string>();
    return producer;
}

AAFExportDocument::Producer AAFExportDocument::Producer::current() {
    return fromInformation(json{{"CFBundleName", "Tarvello"}, {"CFBundleShortVersionString", TARVELLO_SHORT_VERSION}});
}

// The overlap runs from the next clip's start to this clip's end. With start 0 and length 100 and
// the next clip at 80, it is 20: both fades must be exactly 20 long, and this clip's fade-in may
// be at most 80. Clips that only touch have an overlap of 0 and do not qualify. With equal starts
// the overlap is the whole length, leaving no room for a fade-in.
bool AAFExportDocument::Clip::crossFadesInto(const Clip& next) const {
    if (!fadeOut || !next.fadeIn || next.start < start) return false;
    const std::int64_t overlap = start + length - next.start;
    return overlap > 0 && fadeOut->length == overlap && next.fadeIn->length == overlap &&
           (fadeIn ? fadeIn->length : 0) + overlap <= length;
}

// The media is not compared, so this is the weaker test: whatever satisfies playsOnInto satisfies
// it too. Only the fades at the seam count; this clip's fade-in and the next one's fade-out are
// ignored. A gap or overlap of a single unit makes it false.
bool AAFExportDocument::Clip::meetsUnfaded(const Clip& next) const {
    return !fadeOut && !next.fadeIn && start + length == next.start;
}

bool AAFExportDocument::Clip::playsOnInto(const Clip& next) const {
    // Uses this clip's length for either side, as the right side has none of its own. With length
    // 480 and a source start of 1000, the next source start must be 1480. Channels compare as
    // optionals: two absent ones match, but an absent one does not match channel 0.
    const auto continues = [&](const std::string& media, std::int64_t from, const std::optional<std::int64_t>& channel,
                               const std::string& nextMedia, std::int64_t nextFrom, const std::optional<std::int64_t>& nextChannel) {
        return media == nextMedia && channel == nextChannel && from + length == nextFrom;
    };
    // Requiring both clips to have a right side, or neither, is also what allows the last
    // statement to dereference next.right after testing only this clip's.
    if (fadeOut || next.fadeIn || start + length != next.start || right.has_value() != next.right.has_value()) return false;
    if (!continues(mediaID, sourceStart, sourceChannel, next.mediaID, next.sourceStart, next.sourceChannel)) return false;
    return !right || continues(right->mediaID, right->sourceStart, right->sourceChannel, next.right->mediaID,
                               next.right->sourceStart, next.right->sourceChannel);
}

}  // namespace tarvello
