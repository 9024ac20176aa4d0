/*
 * Measures an export plan against what the AAF readers accept and returns the first refusal, or
 * nothing. The check goes through title, media, markers and tracks with their clips, and only then
 * weighs the whole plan by two estimates: directory entries and bytes of the verification's
 * answer. The private JSON values of clips and markers are built here so that their size can be
 * measured. The estimates are sums of fixed allowances, so a change in what the writer makes for a
 * clip or track must be matched in them. The plan is only read, and no state is kept between
 * calls.
 */
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"

#include <algorithm>
#include <map>

#include "Platform/Coding/PathJSON.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello::AAFExportReadLimits {

namespace {

using json = nlohmann::json;
using Plan = AAFExportDocument;

// The points go in as they are, whatever reversesPointTime says; the flag is stored beside them. A
// fade of many points makes up most of the size that check bounds for a clip.
json fadeJSON(const Plan::Fade& fade) {
    json points = json::array();
    for (const auto& p : fade.points) points.push_back(json{{"time", p.time}, {"value", p.value}});
    return json{{"length", fade.length},
                {"interpolation", AAFExportCurve::rawValue(fade.interpolation)},
                {"points", points},
                {"reversesPointTime", fade.reversesPointTime}};
}

// Entries of one gain or pan effect: its operation group, parameter and
// control points (a storage and a properties stream each) and the index
// streams of its parameters, points and input.
std::uint64_t effectEntries(const std::optional<AAFExportCurve>& curve) {
    // A curve of 3 points gives 2 * (2 + 3) + 2 + 1 = 13 entries; an effect without a curve still
    // takes 6.
    const std::uint64_t points = curve ? curve->points.size() : 0;
    return 2 * (2 + points) + 2 + (curve ? 1 : 0);
}

// A stored string of the object model: UTF-16 and its terminator.
std::uint64_t storedBytes(std::size_t utf8Bytes) { return 2 * (static_cast<std::uint64_t>(utf8Bytes) + 1); }

// The tagged value's own properties besides its text, generously.
constexpr std::uint64_t taggedOverhead = 4096;

// Shared by gain curves, pan curves and fade shapes; the text in `what` opens the detail message.
// The length is tested first, so the loop below runs over at most curvePoints points.
std::optional<Refusal> curveRefusal(const std::vector<AAFExportCurve::Point>& points, const std::string& subject,
                                    const char* what) {
    if (points.size() > curvePoints)
        return Refusal{Reason::curveTooLong, subject,
                       std::string(what) + " has " + std::to_string(points.size()) + " points, AAF readers take " +
                           std::to_string(curvePoints)};
    if (points.size() < 2) return Refusal{Reason::curveInvalid, subject, std::string(what) + " has fewer than two points"};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const AAFExportRational& t = points[i].time;
        // Times are fractions of the owner's length, so for a positive denominator this keeps them
        // from 0 to 1, both ends allowed.
        if (t.numerator < 0 || t.numerator > t.denominator)
            return Refusal{Reason::curveInvalid, subject, std::string(what) + " has a point outside its owner"};
        if (i > 0) {
            const AAFExportRational& s = points[i - 1].time;
            // Compares the two fractions by cross-multiplying in 64 bits, with no rounding. Equal
            // times are refused too: 1/2 followed by 2/4 gives 4 >= 4.
            if (static_cast<std::int64_t>(s.numerator) * t.denominator >= static_cast<std::int64_t>(t.numerator) * s.denominator)
                return Refusal{Reason::curveInvalid, subject, std::string(what) + " has points out of order"};
        }
    }
    return std::nullopt;
}

std::optional<Refusal> textRefusal(const std::optional<std::string>& text, const std::string& subject, const char* what) {
    if (!text) return std::nullopt;
    // UTF-16 units: one for each scalar, two for one beyond the basic plane (four UTF-8 bytes).
    std::size_t units = 0;
    // Continuation bytes add nothing and each lead byte adds one unit, with a second for a lead of
    // 0xF0 or above. A two-byte letter thus counts 1 and a four-byte emoji 2.
    for (unsigned char c : *text) units += (c & 0xC0) != 0x80 ? 1 : 0, units += c >= 0xF0 ? 1 : 0;
    // The bound is 65535 / 2 - 1 = 32766 units; with the terminator that is 32767 * 2 = 65534
    // bytes, which still fits a 16-bit size.
    if (units > textUnits)
        return Refusal{Reason::textTooLong, subject,
                       std::string(what) + " has " + std::to_string(units) + " UTF-16 units, at most " +
                           std::to_string(textUnits) + " are written"};
    // The text is stored with a terminator, so a NUL inside would look like its end. It shares the
    // reason, and so the writer's code, of a text that is too long.
    if (text->find('\0') != std::string::npos)
        return Refusal{Reason::textTooLong, subject, std::string(what) + " holds a NUL character"};
    return std::nullopt;
}

}  // namespace

json clipValues(const Plan::Clip& clip, const Plan::Track& track) {
    std::vector<std::string> origins = clip.sourceEventIDs;
    // The right side's ids follow the clip's own, without those already listed: a, b and b, c give
    // a, b, c.
    if (clip.right)
        for (const auto& id : clip.right->sourceEventIDs)
            if (std::find(origins.begin(), origins.end(), id) == origins.end()) origins.push_back(id);
    json values{{"origins", origins}};
    if (clip.name) values["name"] = *clip.name;
    if (clip.fadeIn) values["fadeIn"] = fadeJSON(*clip.fadeIn);
    if (clip.fadeOut) values["fadeOut"] = fadeJSON(*clip.fadeOut);
    // The track's origin is repeated on each clip, because trackNameOrigins accepts a track only
    // when all its events carry the same one.
    AAFCoding::putOptional(values, "nameOrigin", track.nameOrigin);
    return values;
}

json markerValues(const std::vector<Plan::Marker>& markers) {
    json list = json::array();
    for (const auto& m : markers) {
        // A marker with neither name nor colour still gets an entry, so positions in the list
        // match those in the plan.
        json entry = json::object();
        AAFCoding::putOptional(entry, "name", m.name);
        AAFCoding::putOptional(entry, "color", m.color);
        list.push_back(entry);
    }
    return list;
}

std::uint64_t directoryEntriesOf(const Plan& plan) {
    // The root, the header with its dictionaries and the meta-dictionary,
    // the content, the composition, its timecode and marker slots.
    std::uint64_t entries = 8192;
    std::map<std::string, std::int64_t> channels;
    for (const auto& m : plan.media) {
        // Kept for the clips below, which refer to their media by id. A stereo medium adds 20 + 4
        // * 2 = 28 entries; a negative channel count is taken as 0, since it would become a huge
        // unsigned number.
        channels[m.id] = m.channels;
        // The master mob (a slot and a clip for each channel) and the file
        // mob with its slot, clip, descriptor, locator and essence.
        entries += 20 + 4 * static_cast<std::uint64_t>(std::max<std::int64_t>(m.channels, 0));
    }
    if (plan.markers) entries += 2 * plan.markers->size();
    for (const auto& track : plan.tracks) {
        // Effects are counted whether or not they have a curve: a track without curves adds 5 + 6
        // + 6 + 2 * 6 = 29.
        entries += 5 + effectEntries(track.panAutomation) + effectEntries(track.automation) + 2 * effectEntries(std::nullopt);
        entries += 2;  // the filler after the last clip
        for (const auto& clip : track.clips) {
            entries += 2;                                                  // the filler before it
            entries += (clip.fadeIn ? 12 : 0) + (clip.fadeOut ? 12 : 0);  // its transitions
            entries += effectEntries(std::nullopt) + effectEntries(clip.automation);
            if (clip.muted) entries += 8;
            // A clip with a right part has two sides. One that names its source channel, or whose
            // medium is not in the plan, has one; any other has as many as its medium has
            // channels, at least one.
            const auto found = channels.find(clip.mediaID);
            const std::uint64_t sides =
                clip.right ? 2 : clip.sourceChannel || found == channels.end() ? 1 : std::max<std::int64_t>(found->second, 1);
            // One side takes 5 entries, two take 3 + 5 * 2 = 13.
            entries += sides == 1 ? 5 : 3 + 5 * sides;
        }
    }
    return entries;
}

// Counts clip sides by the same rule as directoryEntriesOf; the two must change together.
std::uint64_t verificationBytesOf(const Plan& plan) {
    // Each part of the answer as it is coded, on the generous side: an event's
    // fixed keys with its numbers and identifiers longer than plans make them
    // (a plain event takes about 360 bytes), its texts as JSON writes them,
    // 100 bytes a point of a curve.
    // A path that is not UTF-8 comes back as text beside its bytes.
    auto text = [](const std::optional<std::string>& value) -> std::uint64_t {
        if (!value) return 0;
        // Dumping a small object instead of taking the string's length counts the escapes JSON
        // adds; the braces and the key add to the margin.
        json coded = json::object();
        PathJSON::put(coded, "v", *value);
        return coded.dump().size();
    };
    auto curve = [](const std::optional<AAFExportCurve>& c) -> std::uint64_t { return c ? 60 + 100 * c->points.size() : 0; };
    auto fade = [](const std::optional<Plan::Fade>& f) -> std::uint64_t { return f ? 80 + 100 * f->points.size() : 0; };
    std::uint64_t bytes = 4096 + (plan.markers ? 400 * plan.markers->size() : 0);
    std::map<std::string, std::int64_t> channels;
    for (const auto& m : plan.media) {
        channels[m.id] = m.channels;
        bytes += 1200 + 2 * text(m.name) + text(m.path);
    }
    if (plan.markers)
        for (const auto& m : *plan.markers) bytes += text(m.name) + text(m.comment);
    for (const auto& track : plan.tracks) {
        bytes += 800 + text(track.name) + curve(track.automation) + curve(track.panAutomation);
        if (track.nameOrigin) bytes += 200 + text(track.nameOrigin->originalName) + text(track.nameOrigin->exportedName);
        for (const auto& clip : track.clips) {
            std::uint64_t event = 440 + text(clip.name) + curve(clip.automation) + fade(clip.fadeIn) + fade(clip.fadeOut);
            for (const auto& id : clip.sourceEventIDs) event += 1 + text(id);
            if (clip.right)
                for (const auto& id : clip.right->sourceEventIDs) event += 1 + text(id);
            const auto found = channels.find(clip.mediaID);
            const std::uint64_t sides =
                clip.right ? 2 : clip.sourceChannel || found == channels.end() ? 1 : std::max<std::int64_t>(found->second, 1);
            // The whole event, with its texts, curves and fades, counts once for each side: 1000
            // bytes on a stereo clip add 2000.
            bytes += sides * event;
        }
    }
    return bytes;
}

std::optional<Refusal> fadeRefusal(const Plan::Clip& clip) {
    // Absent fades become null pointers, so one loop serves both, the fade in first.
    for (const auto* fade : {clip.fadeIn ? &*clip.fadeIn : nullptr, clip.fadeOut ? &*clip.fadeOut : nullptr}) {
        if (!fade) continue;
        if (fade->length < 0) return Refusal{Reason::fadeInvalid, clip.id, "a fade of negative length"};
        if (auto r = curveRefusal(fade->points, clip.id, "a fade's shape")) {
            // Points that are too few, out of order or out of range are reported as a bad fade,
            // which gives limit_fade and not limit_curve_order. Only the excess of points keeps
            // its own reason.
            r->reason = r->reason == Reason::curveTooLong ? Reason::curveTooLong : Reason::fadeInvalid;
            return r;
        }
    }
    // Fades may meet but not overlap: 40 and 60 units fit a clip of 100, 41 and 60 do not.
    if ((clip.fadeIn ? clip.fadeIn->length : 0) + (clip.fadeOut ? clip.fadeOut->length : 0) > clip.length)
        return Refusal{Reason::fadeInvalid, clip.id, "the fades are longer than the clip"};
    return std::nullopt;
}

// Single items come before the totals, so a refusal names the clip, track or marker at fault where
// there is one; the totals leave the subject empty.
std::optional<Refusal> check(const Plan& plan) {
    if (auto r = textRefusal(plan.title, "", "the title")) return r;
    for (const auto& m : plan.media)
        if (auto r = textRefusal(m.name, m.id, "a media name")) return r;
    if (plan.markers) {
        for (std::size_t i = 0; i < plan.markers->size(); ++i) {
            const auto& m = (*plan.markers)[i];
            // Markers have no id here, so they are named by position, counted from 1.
            const std::string subject = "marker " + std::to_string(i + 1);
            if (auto r = textRefusal(m.name, subject, "a marker's name")) return r;
            if (auto r = textRefusal(m.comment, subject, "a marker's comment")) return r;
        }
        // The dump's size is in UTF-8 bytes, never fewer than the UTF-16 units of the same text,
        // so doubling it does not fall short. The bound of 16777216 bytes leaves room for 8386559
        // bytes of JSON: 2 * (8386559 + 1) + 4096 is exactly the limit.
        if (storedBytes(markerValues(*plan.markers).dump().size()) + taggedOverhead > propertiesBytes)
            return Refusal{Reason::textTooLong, "", "the markers' names together are longer than AAF readers take"};
    }
    for (const auto& track : plan.tracks) {
        if (auto r = textRefusal(track.name, track.id, "a track's name")) return r;
        if (track.automation)
            if (auto r = curveRefusal(track.automation->points, track.id, "the track's gain curve")) return r;
        if (track.panAutomation)
            if (auto r = curveRefusal(track.panAutomation->points, track.id, "the track's pan curve")) return r;
        for (const auto& clip : track.clips) {
            if (auto r = textRefusal(clip.name, clip.id, "a clip's name")) return r;
            if (clip.automation)
                if (auto r = curveRefusal(clip.automation->points, clip.id, "the clip's gain curve")) return r;
            // Must precede the size test below: once both fades have passed, the JSON built there
            // holds at most twice curvePoints points.
            if (auto r = fadeRefusal(clip)) return r;
            if (storedBytes(clipValues(clip, track).dump().size()) + taggedOverhead > propertiesBytes)
                return Refusal{Reason::curveTooLong, clip.id, "the clip's fades hold more than AAF readers take"};
        }
    }
    if (const std::uint64_t entries = directoryEntriesOf(plan); entries > directoryEntries)
        return Refusal{Reason::tooManyObjects, "",
                       "the AAF file would hold about " + std::to_string(entries) + " objects, its readers take " +
                           std::to_string(directoryEntries)};
    // Shares its reason with the entry count, so both totals reach the caller as limit_objects and
    // only the detail tells them apart. The shift by 20 gives whole MiB, rounded down.
    if (const std::uint64_t bytes = verificationBytesOf(plan); bytes > verificationAnswerBytes)
        return Refusal{Reason::tooManyObjects, "",
                       "reading the AAF file back to verify it would take about " + std::to_string(bytes >> 20) +
                           " MiB, the verification takes " + std::to_string(verificationAnswerBytes >> 20)};
    return std::nullopt;
}

std::string writerCode(Reason reason) {
    switch (reason) {
        case Reason::tooManyObjects: return "limit_objects";
        case Reason::textTooLong: return "limit_text";
        case Reason::curveTooLong: return "limit_curve";
        case Reason::curveInvalid: return "limit_curve_order";
        case Reason::fadeInvalid: return "limit_fade";
    }
    // Reached only by a value outside the enumeration.
    return "limit_objects";
}

}  // namespace tarvello::AAFExportReadLimits
