/*
 * Turns the results of one render into a localized plain-text report. The text is collected as a
 * list of lines, section by section in a fixed order, and joined at the end; most entries are a
 * translated label, a tab and a value. Sections whose data is optional appear only when that data
 * is present. Numbers pass through small formatting helpers while a guard holds the calling thread
 * in the C numeric locale, and that guard has to outlive the formatting.
 */
#include "VadeziMixer/VadeziQC/VadeziQCReportWriter.h"

#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <vector>

#include "Platform/Text/PlainNumbers.h"
#include "VadeziMixer/Engine/VadeziLeqMContour.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "Platform/Localization/Localization.h"

namespace tarvello::VadeziQCReportWriter {

namespace {

std::string reportLabel(std::string_view key) { return VadeziLocalization::text(key); }

template <class... Args>
std::string reportPrinted(const char* format, Args... args) {
    char text[256];
    plainSnprintf(text, sizeof text, format, args...);
    return text;
}

std::string reportFilled(const std::string& key, const std::vector<FormatArgument>& values) {
    return formatLocalized(reportLabel(key), values);
}

// Numbers are written with a period whatever locale the process runs in.
class CNumericLocale {
public:
    // uselocale changes the calling thread only and returns the handle it replaces, which is kept
    // for the destructor. If newlocale fails, c_ stays null and the thread's locale is left as it
    // was.
    CNumericLocale() : c_(newlocale(LC_NUMERIC_MASK, "C", locale_t(0))), previous_(c_ ? uselocale(c_) : locale_t(0)) {}
    ~CNumericLocale() {
        if (!c_) return;
        // The old locale goes back first, because freeing a locale that a thread still uses is
        // undefined. Guards may nest, as when text() calls gateLine(): the inner one restores the
        // outer one's locale.
        uselocale(previous_);
        freelocale(c_);
    }
    // A copy would free the same locale a second time.
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    // Must stay declared before previous_, whose initializer reads it; members are initialized in
    // declaration order.
    locale_t c_;
    locale_t previous_;
};

// NaN and both infinities become a dash here; lfeValue below treats minus infinity as a result of
// its own.
std::string dbString(double value) { return std::isfinite(value) ? reportPrinted("%.2f dB", value) : "—"; }

// Keeps three outcomes apart: no front energy to compare with (empty), a silent LFE (minus
// infinity), and an ordinary level. Adding 10 dB to minus infinity leaves it unchanged, so the
// playback figure of a silent LFE reads the same as the digital one.
std::string lfeValue(const std::optional<double>& value) {
    if (!value) return reportLabel("vadezi.report.lfeNoReference");
    if (*value == -std::numeric_limits<double>::infinity()) return "−∞ dB";
    if (!std::isfinite(*value)) return "—";
    return reportPrinted("%.2f dB", *value);
}

std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string reportPair(const std::string& key, const std::string& value) { return reportLabel(key) + "\t" + value; }

}  // namespace

std::string gateLine(const VadeziQCGate& gate) {
    const CNumericLocale numbers;
    std::string name = gate.displayName();
    const std::size_t length = characterCount(name);
    // Padding counts characters rather than bytes, so that translated names with accents still
    // line up. A name of 32 characters or more is kept whole and pushes its own columns to the
    // right.
    if (length < 32) name.append(32 - length, ' ');
    const std::string unit = gate.unit.empty() ? "" : " " + gate.unit;
    // The verdict is taken from the gate and not worked out from the printed numbers. With a limit
    // of 1.00 that must not be exceeded, a failed 1.004 prints as 1.00 (≤ 1.00), so the rounded
    // figures alone can seem to contradict it.
    return "  " + name + " " + reportPrinted("%8.2f", gate.measured) + unit + "  (" + (gate.mustBeBelow ? "≤" : "≥") + " " +
           reportPrinted("%.2f", gate.limit) + unit + ")  " +
           reportLabel(gate.passed ? "vadezi.report.pass" : "vadezi.report.fail");
}

std::string text(const VadeziQCReportData& r, const VadeziSourceFacts& source, const std::filesystem::path& sourceURL) {
    // Held until the function returns, so that every number below is formatted under it.
    const CNumericLocale numbers;
    std::vector<std::string> lines;
    const auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    add(reportLabel("vadezi.report.title"));
    add(std::string(62, '='));
    add("");
    add(reportLabel("vadezi.report.source"));
    // Only the file name is written; the folders of the path stay out of the report.
    add(reportPair("vadezi.report.file", sourceURL.filename().string()));
    // The sample count and the rate must belong to the same signal: 480000 samples at 48000 Hz
    // print as 10.000 s.
    add(reportPair("match.evidence.duration", reportPrinted("%.3f s", double(r.sampleCount) / r.sampleRate)));
    // The cast drops any fraction of a hertz, and the whole number then prints without decimals in
    // both branches below.
    const long long rate = static_cast<long long>(source.originalSampleRate);
    add(reportPair("vadezi.report.sampleRate", source.resampled
                                             ? reportFilled("vadezi.report.resampled", {std::int64_t(rate)})
                                             : std::to_string(rate) + " Hz"));
    add(reportPair("vadezi.report.bitDepth", source.originalBitDepth ? std::to_string(*source.originalBitDepth) + " bit"
                                                               : reportLabel("vadezi.report.floatUnknown")));
    add("");
    add(reportLabel("vadezi.report.engine"));
    add(reportPair("match.evidence.version", r.engineVersion));
    // Any layout other than fiveOne is labelled 7.1, so a further layout needs its own case here.
    add(reportPair("vadezi.report.layout", r.layout == VadeziLayout::fiveOne ? "5.1" : "7.1"));
    add(reportPair("vadezi.report.style",
             reportLabel(r.style == VadeziUpmixStyle::natural ? "vadezi.style.natural" : "vadezi.style.cinematic")));
    add(reportPair("vadezi.report.contour",
             r.contourEnabled ? reportFilled("vadezi.report.contourOn",
                                       {VadeziLeqMContour::shippedDepthDB, VadeziLeqMContour::peakFrequency})
                              : reportLabel("loudness.off")));
    // Fixed text, not read from the report data: a change to the written format has to be repeated
    // here.
    add(reportPair("vadezi.report.outputFormat", "WAV 48 kHz / 24 bit PCM, TPDF dither"));
    add("");
    add(reportLabel("vadezi.report.analysis"));
    add(reportPair("aaf.stem.voice", reportPrinted("%.3f", r.confidence.voice)));
    add(reportPair("aaf.stem.music", reportPrinted("%.3f", r.confidence.music)));
    add(reportPair("vadezi.report.effects", reportPrinted("%.3f", r.confidence.effects)));
    add(reportPair("vadezi.report.ambience", reportPrinted("%.3f", r.confidence.ambience)));
    add(reportPair("vadezi.report.fullMix", reportPrinted("%.3f", r.confidence.fullMix)));
    add("");
    add(reportLabel("vadezi.report.loudness"));
    add(reportPair("vadezi.report.sourceLeqM", reportPrinted("%.1f", r.sourceLeqM.leqM)));
    add(reportPair("vadezi.report.renderLeqM", reportPrinted("%.1f", r.renderLeqM.leqM)));
    if (r.renderLeqMWithoutContour) {
        add(reportPair("vadezi.report.uncontouredLeqM", reportPrinted("%.1f", r.renderLeqMWithoutContour->leqM)));
        // With contour minus without, so a contour that lowers the loudness shows as negative:
        // 81.5 against 83.0 gives -1.50 dB.
        add(reportPair("vadezi.report.contourEffect",
                 reportPrinted("%.2f dB", r.renderLeqM.leqM - r.renderLeqMWithoutContour->leqM)));
    }
    add(reportPair("vadezi.report.sourceLUFS", reportPrinted("%.2f LUFS", r.sourceLUFS)));
    add(reportPair("vadezi.report.renderLUFS", reportPrinted("%.2f LUFS", r.integratedLUFS)));
    if (r.truePeakDBTP) add(reportPair("vadezi.report.truePeak", reportPrinted("%.2f dBTP", *r.truePeakDBTP)));
    if (!r.renderLeqM.calibrationVerified) {
        add("");
        add(reportLabel("vadezi.report.calibration"));
    }
    add("");
    add(reportLabel("vadezi.report.channelPeaks"));
    for (VadeziChannel channel : channels(r.layout)) {
        const auto found = r.peakPerChannelDBFS.find(channel);
        // The layout decides which channels are listed and in what order. A channel without a
        // recorded peak is treated as minus infinity and so is reported as silent instead of being
        // left out.
        const double peak = found == r.peakPerChannelDBFS.end() ? -std::numeric_limits<double>::infinity() : found->second;
        add("  " + VadeziChannelNaming::displayName(channel) + "\t" +
            (std::isfinite(peak) ? reportPrinted("%.2f dBFS", peak) : reportLabel("vadezi.report.silent")));
    }
    add("");
    add(reportLabel("vadezi.report.downmix"));
    add(reportPair("vadezi.qc.broadband", dbString(r.downmix.broadbandDeviationDB)));
    add(reportPair("vadezi.qc.thirdOctave",
             reportFilled("vadezi.report.atFrequency",
                    {dbString(r.downmix.worstThirdOctaveDeviationDB), r.downmix.worstThirdOctaveCenterHz})));
    add(reportPair("vadezi.qc.bandDrop", dbString(r.downmix.worstBandDropDB)));
    add(reportPair("vadezi.qc.correlation", reportPrinted("%.4f", r.downmix.correlation)));
    add(reportPair("vadezi.report.monoCorrelation", reportPrinted("%.4f", r.downmix.monoCorrelation)));
    add("");
    add(reportLabel("vadezi.report.spatial"));
    add(reportPair("vadezi.report.speechAll", std::isfinite(r.speechBandSurroundToFrontDB)
                                            ? reportPrinted("%.2f dB", r.speechBandSurroundToFrontDB)
                                            : "—"));
    // A non-finite level is explained in words here, where the line above it shows a dash.
    add(reportPair("vadezi.report.speechVoice", std::isfinite(r.dialogueProtectionDB)
                                              ? reportPrinted("%.2f dB", r.dialogueProtectionDB)
                                              : reportLabel("vadezi.report.noVoice")));
    add("");
    add(reportLabel("vadezi.report.correlation"));
    // The keys are printed as stored, without translation, in the map's sorted order.
    for (const auto& [key, value] : r.correlationSummary) add("  " + key + "\t" + reportPrinted("%.4f", value));
    add("");
    add(reportLabel("vadezi.report.processing"));
    // An exact zero stands for no gain applied; however small, any other value is printed as a
    // number.
    add(reportPair("vadezi.report.gain", r.coherentGainDB == 0 ? reportLabel("vadezi.report.none") : dbString(r.coherentGainDB)));
    add(reportPair("vadezi.report.boundaryFade", r.boundaryFadeMilliseconds == 0
                                               ? reportLabel("vadezi.report.noFade")
                                               : reportPrinted("%.1f ms", r.boundaryFadeMilliseconds)));
    add(reportPair("vadezi.report.dcOffset", r.sourceDCOffset < 0.0001
                                           ? reportLabel("vadezi.report.none")
                                           : reportFilled("vadezi.report.dcValue", {r.sourceDCOffset})));
    add("");
    if (r.delivery) {
        const auto& d = *r.delivery;
        add(reportLabel("vadezi.report.delivery"));
        add(reportPair("vadezi.report.mode", reportLabel(d.mode == VadeziLoudnessMode::off          ? "vadezi.loudness.off"
                                             : d.mode == VadeziLoudnessMode::commercial ? "vadezi.loudness.commercial"
                                                                                        : "vadezi.loudness.trailer")));
        add(reportPair("vadezi.report.beforeCorrection", reportPrinted("%.1f", d.measuredLeqM)));
        add(reportPair("vadezi.report.correction", reportPrinted("%.2f dB", d.correctionDB)));
        add(reportPair("vadezi.report.writtenLeqM", reportPrinted("%.1f", d.finalFileLeqM)));
        std::vector<std::string> limited;
        // Reductions are negative decibels, and those of 0.01 dB or less are left out: -0.005 is
        // dropped, while -1.5 is listed as the channel's name followed by -1.50 dB.
        for (const auto& [channel, change] : d.safetyLimiterGRdB)
            if (change < -0.01) limited.push_back(VadeziChannelNaming::displayName(channel) + " " + reportPrinted("%.2f", change) + " dB");
        // The map runs in channel order; sorting the finished strings orders them by displayed
        // name instead.
        std::sort(limited.begin(), limited.end());
        std::string list;
        for (const auto& entry : limited) list += (list.empty() ? "" : ", ") + entry;
        add(reportPair("vadezi.report.limiter", limited.empty() ? reportLabel("vadezi.report.limiterIdle") : list));
        add(reportPair("vadezi.report.clipped", std::to_string(d.clippedSamples)));
        add("");
    }
    add(reportLabel("vadezi.report.gates"));
    for (const auto& gate : r.gates) add(gateLine(gate));
    add("");
    // Uses the same gates as the lines above, so an empty list reads as a pass.
    add(reportLabel(r.allGatesPassed() ? "vadezi.report.resultPass" : "vadezi.report.resultFail"));
    add("");
    // Needs both a delivery and a low-band measurement within it. The section follows the overall
    // result and has no part in it.
    if (r.delivery && r.delivery->lfeLowBand) {
        const auto& lfe = *r.delivery->lfeLowBand;
        add(reportLabel("vadezi.report.lfeDelivery"));
        add(reportLabel("vadezi.report.lfeMethod"));
        add(reportPair("vadezi.report.lfeDigital", lfeValue(lfe.digitalDB())));
        add(reportPair("vadezi.report.lfePlaybackModel", lfeValue(lfe.assumedPlaybackDB())));
        add(reportLabel("vadezi.report.lfeNoApproval"));
        add("");
    }
    std::string text;
    // Newlines go between lines only. Since the last line added is empty, the text still ends with
    // exactly one newline.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace tarvello::VadeziQCReportWriter
