#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Export/AAFExportCurve.h"
#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace tarvello {

// The complete description of one AAF export on one integer grid of edit
// units: media, tracks, clips, fades, gains, automation, timecode and markers.
// Its canonical JSON bytes are what the writer reads and what the plan's
// SHA-256 digest identifies.
struct AAFExportDocument {
    struct Media {
        std::string id;
        std::string name;
        std::string path;
        AAFMediaVersion version;
        std::int64_t sampleRate = 0;
        std::int64_t channels = 0;
        std::int64_t frames = 0;
        std::optional<std::string> copyName;
        friend bool operator==(const Media&, const Media&) = default;
    };
    struct Timecode {
        AAFExportRational editRate{25, 1};
        std::int64_t nominal = 25;
        std::int64_t startFrame = 0;
        std::int64_t length = 0;
        bool dropFrame = false;
        friend bool operator==(const Timecode&, const Timecode&) = default;
    };
    struct Fade {
        std::int64_t length = 0;
        AAFExportCurve::Interpolation interpolation = AAFExportCurve::Interpolation::linear;
        std::vector<AAFExportCurve::Point> points;
        bool reversesPointTime = false;
        friend bool operator==(const Fade&, const Fade&) = default;
    };
    struct Clip {
        // The right side of a stereo clip played from two mono sources.
        struct ChannelSource {
            std::string mediaID;
            std::int64_t sourceStart = 0;
            std::optional<std::int64_t> sourceChannel;
            std::vector<std::string> sourceEventIDs;
            friend bool operator==(const ChannelSource&, const ChannelSource&) = default;
        };
        std::string id;
        std::vector<std::string> sourceEventIDs;
        std::string mediaID;
        std::int64_t start = 0;
        std::int64_t length = 0;
        std::int64_t sourceStart = 0;
        std::optional<std::int64_t> sourceChannel;
        std::optional<std::string> name;
        std::optional<AAFExportRational> gain;
        std::optional<AAFExportCurve> automation;
        std::optional<Fade> fadeIn;
        std::optional<Fade> fadeOut;
        bool muted = false;
        std::optional<ChannelSource> right;
        friend bool operator==(const Clip&, const Clip&) = default;
        // `next` starts inside this clip and they cross-fade: this clip fades
        // out and `next` fades in over exactly the stretch they share, which
        // leaves this clip's fade-in room. Such clips share a track.
        bool crossFadesInto(const Clip& next) const;
        // `next` starts where this clip ends and plays on its media from where this
        // one stops, with no fade between them.
        bool playsOnInto(const Clip& next) const;
        // `next` starts where this clip ends, with no fade between them: the two
        // were heard as one seam that nothing softened.
        bool meetsUnfaded(const Clip& next) const;
    };
    struct Track {
        std::string id;
        std::string name;
        std::vector<Clip> clips;
        std::optional<AAFExportRational> gain;
        std::optional<AAFExportCurve> automation{};
        std::optional<AAFExportRational> pan{};
        std::optional<AAFExportCurve> panAutomation{};
        std::optional<AAFClipEvent::ExportTrackNameOrigin> nameOrigin{};
        friend bool operator==(const Track&, const Track&) = default;
    };
    struct Marker {
        std::int64_t start = 0;
        std::int64_t length = 0;
        std::optional<std::string> name;
        std::optional<std::string> comment;
        std::optional<std::vector<std::uint16_t>> color;
        friend bool operator==(const Marker&, const Marker&) = default;
    };
    struct Producer {
        std::string company = "Morvane Studio";
        std::string product = "Tarvello";
        std::string version;
        // The running application's.
        static Producer current();
        // From an information dictionary's name and short version, where they are strings.
        static Producer fromInformation(const nlohmann::json& information);
        friend bool operator==(const Producer&, const Producer&) = default;
    };
    struct MediaPreparation {
        bool splitChannels = false;
        std::optional<std::int64_t> sampleRate;
        friend bool operator==(const MediaPreparation&, const MediaPreparation&) = default;
    };

    std::int64_t schemaVersion = 1;
    std::string projectID;
    std::string title;
    std::int64_t editRate = 1;
    std::int64_t length = 0;
    std::vector<Media> media;
    Timecode timecode;
    std::vector<Track> tracks;
    std::optional<std::string> mediaFolder;
    std::optional<Producer> producer;
    std::optional<std::vector<Marker>> markers;
    std::optional<MediaPreparation> mediaPreparation;
    std::optional<std::string> mediaLocatorBase;

    // The canonical bytes: sorted keys, compact, "/" escaped, integers only.
    std::vector<std::uint8_t> canonicalJSONData() const;
    std::string canonicalJSON() const;

    // Throws PlanDecodingError for a structural fault and
    // AAFExportRational::Failure outOfRange for a rational that does not read.
    static AAFExportDocument decode(const nlohmann::json& json);
    static AAFExportDocument decode(std::string_view bytes);

    friend bool operator==(const AAFExportDocument&, const AAFExportDocument&) = default;
};

void to_json(nlohmann::json& json, const AAFExportRational& value);
void to_json(nlohmann::json& json, const AAFExportCurve& curve);
void to_json(nlohmann::json& json, const AAFExportDocument& document);
AAFExportRational decodeAAFExportRational(const nlohmann::json& json, const std::string& path);
AAFExportCurve decodeAAFExportCurve(const nlohmann::json& json, const std::string& path);

}  // namespace tarvello
