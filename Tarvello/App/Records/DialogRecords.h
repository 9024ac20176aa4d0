#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QLocale>
#include <QUuid>

#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

// A package title: umlauts and ß spelt out, accents and widths folded, ASCII
// letters and digits kept, runs of other ASCII joined into one "_" (none at
// either end), anything else dropped; "Untitled" when nothing is left.
std::string dcpSafeTitle(std::string_view name);

// The item of the DCP authoring sheet. Presented per `id`; it has no equality,
// so every assignment of the slot that holds it notifies.
struct DCPDialogItem {
    QUuid id;
    std::filesystem::path videoURL;
    std::filesystem::path interleavedURL;
    VadeziLayout layout = VadeziLayout::fiveOne;
    std::map<VadeziChannel, std::filesystem::path> channelFiles;
    std::optional<DCPPreflightResult> preflight;
    std::vector<std::string> nachgereichteWarnungen;  // in arrival order
    std::string title;
    DCPCompatibility compatibility = DCPCompatibility::standardSMPTE;

    // A fresh item: new id, no preflight, no late warnings, the title from the
    // picture's name without its extension.
    static DCPDialogItem make(std::filesystem::path videoURL, std::filesystem::path interleavedURL,
                              VadeziLayout layout, std::map<VadeziChannel, std::filesystem::path> channelFiles,
                              DCPCompatibility compatibility) {
        DCPDialogItem item;
        item.id = QUuid::createUuid();
        item.title = dcpSafeTitle(videoURL.stem().string());
        item.videoURL = std::move(videoURL);
        item.interleavedURL = std::move(interleavedURL);
        item.layout = layout;
        item.channelFiles = std::move(channelFiles);
        item.compatibility = compatibility;
        return item;
    }
};

// Work started for one sheet item lands only in that item, and only while the
// session it was started in lasts; otherwise its result is dropped.
inline bool takesLateResult(const std::optional<DCPDialogItem>& shown, const QUuid& startedFor, bool sessionUnchanged) {
    return sessionUnchanged && shown && shown->id == startedFor;
}

// One queued length question about a pair. No identity and no equality: entries
// are handled by their place in the queue. `Pair` has `videoURL`.
template <class Pair>
struct DeduzEzuruLengthEntry {
    Pair pair;
    double audioDuration = 0;
    double videoDuration = 0;
    std::string videoName;
    double videoFrameRate = 25;
    LengthMismatchKind kind = LengthMismatchKind::shorter;

    // A rate that is absent, not finite or not above 0 is no rate: 25 stands in.
    static DeduzEzuruLengthEntry make(Pair pair, double audioDuration, double videoDuration,
                                      std::optional<double> videoFrameRate, LengthMismatchKind kind) {
        DeduzEzuruLengthEntry entry{std::move(pair), audioDuration, videoDuration, {}, 25, kind};
        entry.videoName = entry.pair.videoURL.filename().string();
        if (videoFrameRate && std::isfinite(*videoFrameRate) && *videoFrameRate > 0) entry.videoFrameRate = *videoFrameRate;
        return entry;
    }
};

// The alert about black frames at the start of a video.
struct BlackLeadWarning {
    std::string videoName;
    std::int64_t frames = 0;
    std::string seconds;  // display text, two fraction digits in the user's locale
    // The black filled the whole scan and went on past it: the picture starts
    // with at least this much black, how much more is not measured.
    bool atLeast = false;
    friend bool operator==(const BlackLeadWarning&, const BlackLeadWarning&) = default;

    // A rate of 1 or less (or NaN) counts as 1, so the text is always a number.
    static BlackLeadWarning make(const std::filesystem::path& videoURL, std::int64_t frames, double frameRate,
                                 const QLocale& locale = QLocale());
    // The same for frames that last `seconds` by their own times.
    static BlackLeadWarning lasting(const std::filesystem::path& videoURL, std::int64_t frames, double seconds,
                                    const QLocale& locale = QLocale());

    // Due when none is pending and the run reaches the threshold ("check.blackLeadIn.threshold");
    // a threshold of 0 or less takes any run of one frame or more.
    static bool isDue(bool warningPending, std::int64_t frames, std::int64_t threshold);
};

}  // namespace tarvello
