/*
 * Grades a source picture and its sound for packaging and gathers the outcome in one
 * DCPPreflightResult. evaluate() starts from the sound findings, stops early when there is no
 * picture, and otherwise places the picture in a container, settles the frame rate, and compares
 * the sound's length with what the picture needs. Problems become findings of graded severity
 * rather than exceptions thrown here, and hasBlocking() tells whether one of them forbids the
 * package. The placement comes before the frame rate check because the rate limits are asked for
 * with the container's size class.
 */
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"

#include <algorithm>
#include <cmath>

#include "Platform/Localization/Localization.h"

namespace tarvello {

bool DCPPreflightResult::hasBlocking() const {
    return std::any_of(findings.begin(), findings.end(),
                       [](const DCPPreflightFinding& f) { return f.severity == DCPPreflightSeverity::blocking; });
}

namespace DCPPreflight {
namespace {

DCPPreflightFinding preflightFinding(DCPPreflightSeverity severity, std::string_view key,
                                     const std::vector<FormatArgument>& arguments = {}) {
    return {severity, arguments.empty() ? localized(key) : localizedFormat(key, arguments)};
}

// The geometric mean of 1.85 and 2.39 parts flat from scope.
constexpr double scopeThreshold = 2.1027363125223286;

// Halves round away from zero, so 1.5 frames are reported as 2.
std::int64_t roundedFrames(double frames) { return std::int64_t(std::round(frames)); }

}  // namespace

DCPContainerPlacement placement(std::int64_t w, std::int64_t h) {
    DCPContainerPlacement result;
    // A size without area still gets a flat container, but its active area stays 0 by 0 and it
    // does not count as scaled.
    if (w < 1 || h < 1) {
        result.containerWidth = 1998;
        result.containerHeight = 1080;
        return result;
    }
    result.aspect = double(w) / double(h) > scopeThreshold ? DCPAspect::scope : DCPAspect::flat;
    // Comparing the longer and shorter sides makes the class independent of orientation: 1080 by
    // 1920 is 2K like 1920 by 1080, while 2048 by 1152 is 4K because its shorter side exceeds
    // 1080.
    const bool twoK = std::max(w, h) <= 2048 && std::min(w, h) <= 1080;
    const DCPContainerRaster raster =
        dcpContainerRaster(result.aspect, twoK ? DCPResolution::twoK : DCPResolution::fourK);
    result.containerWidth = raster.width;
    result.containerHeight = raster.height;
    const double fit = std::min(double(raster.height) / double(h), double(raster.width) / double(w));
    // A picture that fits and would grow by at most 5 % keeps its own pixels and is only centred.
    // In a 1998 by 1080 raster, 1920 by 1080 has fit 1.0 and lands at offset 39, 0. 1280 by 720
    // has fit 1.5 and is scaled to 1920 by 1080.
    if (raster.width >= w && raster.height >= h && fit <= 1.05) {
        result.activeWidth = w;
        result.activeHeight = h;
        result.offsetX = (raster.width - w) / 2;
        result.offsetY = (raster.height - h) / 2;
        return result;
    }
    auto evenSize = [](double size) {
        // An odd result goes down by one, never up, so the rounded size cannot outgrow the raster.
        auto value = std::int64_t(std::round(size));
        return value % 2 ? value - 1 : value;
    };
    result.activeWidth = evenSize(fit * double(w));
    result.activeHeight = evenSize(fit * double(h));
    result.offsetX = (raster.width - result.activeWidth) / 2;
    result.offsetY = (raster.height - result.activeHeight) / 2;
    result.scaled = true;
    return result;
}

std::vector<DCPPreflightFinding> pictureBlockers(const DCPSourcePicture& picture) {
    std::vector<DCPPreflightFinding> blockers;
    if (picture.hasAmbiguousFrameRate)
        blockers.push_back(preflightFinding(DCPPreflightSeverity::blocking, "vadezi.dcp.error.ambiguousFrameRate"));
    if (picture.isHDR())
        blockers.push_back(preflightFinding(DCPPreflightSeverity::blocking, "vadezi.dcp.error.hdrUnsupported"));
    return blockers;
}

DCPPreflightResult evaluate(const std::optional<DCPSourcePicture>& picture,
                            const std::optional<std::string>& pictureError,
                            const std::vector<DCPPreflightFinding>& soundFindings, std::int64_t audioSampleCount,
                            std::optional<VadeziLayout> audioLayout, std::optional<double> leqM,
                            DCPCompatibility compatibility) {
    using S = DCPPreflightSeverity;
    DCPPreflightResult result;
    result.findings = soundFindings;
    result.audioLayout = audioLayout;
    result.audioSampleCount = audioSampleCount;
    result.leqM = leqM;
    if (pictureError) result.findings.push_back({S::blocking, *pictureError});
    // Without a picture the frame rate decision stays unsupported, and placement and required
    // samples stay empty.
    if (!picture) return result;

    const DCPSourcePicture& p = *picture;
    result.picture = p;
    const DCPContainerPlacement place = placement(p.width, p.height);
    result.placement = place;
    const bool fourK = place.containerWidth > 2048;
    DCPFrameRateDecision decision =
        DCPFrameRateDecision::decide(p.nominalFrameRate, compatibility == DCPCompatibility::maximumCompatibility);
    for (DCPPreflightFinding& blocker : pictureBlockers(p)) result.findings.push_back(std::move(blocker));

    auto& findings = result.findings;
    const auto frameRateBlocker = [&] {
        return preflightFinding(S::blocking, "vadezi.dcp.error.frameRate", {p.nominalFrameRate});
    };
    // pictureBlockers has already reported the ambiguity, so this branch withdraws the decision
    // and adds a second blocker only if the timing is variable too.
    if (p.hasAmbiguousFrameRate) {
        decision = DCPFrameRateDecision::unsupported();
        if (p.isVariableFrameRate) findings.push_back(frameRateBlocker());
    } else if (p.isVariableFrameRate) {
        decision = DCPFrameRateDecision::unsupported();
        findings.push_back(frameRateBlocker());
    } else {
        switch (decision.kind()) {
        case DCPFrameRateDecision::Kind::passthrough:
            if (!decision.passthroughRate().meetsConstraintsProfile(fourK))
                findings.push_back(preflightFinding(S::warning, "vadezi.dcp.warning.extendedFrameRate"));
            break;
        case DCPFrameRateDecision::Kind::conform23976To24:
            findings.push_back(preflightFinding(S::note, "vadezi.dcp.note.conform23976"));
            break;
        case DCPFrameRateDecision::Kind::author25SMPTE:
            if (!VadeziEditRate{25, 1}.meetsConstraintsProfile(fourK))
                findings.push_back(preflightFinding(S::warning, "vadezi.dcp.warning.extendedFrameRate"));
            break;
        case DCPFrameRateDecision::Kind::requireConfirmed25To24:
            findings.push_back(preflightFinding(S::blocking, "vadezi.dcp.error.conform25to24Unavailable"));
            break;
        case DCPFrameRateDecision::Kind::unsupported: findings.push_back(frameRateBlocker()); break;
        }
    }
    result.frameRateDecision = decision;

    // The grade follows the width ratio. In a 1998 by 1080 raster, 960 by 540 grows to 1920 by
    // 1080, a ratio of 2.0, and earns the warning; 1280 by 720 grows by 1.5 and gets a note.
    if (place.scaled) {
        const std::vector<FormatArgument> sizes{p.width, p.height, place.activeWidth, place.activeHeight};
        if (place.activeWidth <= p.width)
            findings.push_back(preflightFinding(S::note, "vadezi.dcp.note.scaled", sizes));
        else if (p.width >= 1 && double(place.activeWidth) / double(p.width) >= 2.0)
            findings.push_back(preflightFinding(S::warning, "vadezi.dcp.warning.upscaledStrong", sizes));
        else
            findings.push_back(preflightFinding(S::note, "vadezi.dcp.note.upscaled", sizes));
    } else if (place.offsetX >= 1) {
        // Bars at the sides are noted only for an unscaled picture; bars above and below alone
        // produce no finding.
        findings.push_back(preflightFinding(S::note, "vadezi.dcp.note.pillarbox", {place.offsetX}));
    }

    // An HDR source is already blocked, so its primaries are not graded as well.
    if (!p.isHDR()) {
        if (!p.colorPrimaries)
            findings.push_back(preflightFinding(S::note, "vadezi.dcp.note.assumeRec709"));
        else if (*p.colorPrimaries != "ITU_R_709_2")
            findings.push_back(preflightFinding(S::warning, "vadezi.dcp.warning.wideGamutSource", {*p.colorPrimaries}));
    }

    // An ambiguous rate gives no single frame length, so no required sample count can be derived
    // and the length comparison is skipped.
    if (!p.hasAmbiguousFrameRate) {
        const VadeziEditRate rate = decision.sourceEditRate();
        result.requiredAudioSamples = dcpAudioSampleCount(p.frameCount, rate, 48000);
        if (const auto required = result.requiredAudioSamples) {
            const double perFrame = 48000.0 / (double(rate.numerator) / double(rate.denominator));
            // Surplus sound blocks from the first extra sample, while missing sound only warns.
            // The message counts frames: at 24 fps a frame is 2000 samples, so 4000 extra samples
            // are reported as 2.
            if (audioSampleCount > *required) {
                findings.push_back(preflightFinding(S::blocking, "vadezi.dcp.error.durationMismatch",
                                                    {roundedFrames(double(audioSampleCount - *required) / perFrame)}));
            } else if (audioSampleCount < *required) {
                const std::int64_t shortfall = *required - audioSampleCount;
                std::int64_t left = 0, right = 0;
                // Warns only when more than one frame of sound is missing. Cross-multiplying keeps
                // this exact for the 1001 rates: at 24000/1001 a shortfall of 2002 gives 48048000
                // on both sides and passes, while 2003 warns. An overflow on either side counts as
                // too short.
                const bool overflow = __builtin_mul_overflow(shortfall, rate.numerator, &left) ||
                                      __builtin_mul_overflow(rate.denominator, std::int64_t(48000), &right);
                if (overflow || left > right)
                    findings.push_back(preflightFinding(S::warning, "vadezi.dcp.warning.audioShorter",
                                                        {roundedFrames(double(shortfall) / perFrame)}));
            }
        }
    }
    return result;
}

}  // namespace DCPPreflight
}  // namespace tarvello
