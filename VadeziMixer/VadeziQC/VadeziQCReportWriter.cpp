#include "VadeziMixer/VadeziQC/VadeziQCReportWriter.h"

#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <vector>

#include "VadeziMixer/Engine/VadeziLeqMContour.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "Platform/Localization/Localization.h"

namespace tarvello::VadeziQCReportWriter {

namespace {

std::string label(std::string_view key) { return VadeziLocalization::text(key); }

template <class... Args>
std::string printed(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string filled(const std::string& key, const std::vector<FormatArgument>& values) {
    return formatLocalized(label(key), values);
}

// Numbers are written with a period whatever locale the process runs in.
class CNumericLocale {
public:
    CNumericLocale() : c_(newlocale(LC_NUMERIC_MASK, "C", locale_t(0))), previous_(c_ ? uselocale(c_) : locale_t(0)) {}
    ~CNumericLocale() {
        if (!c_) return;
        uselocale(previous_);
        freelocale(c_);
    }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t c_;
    locale_t previous_;
};

std::string dbString(double value) { return std::isfinite(value) ? printed("%.2f dB", value) : "—"; }

std::string lfeValue(const std::optional<double>& value) {
    if (!value) return label("vadezi.report.lfeNoReference");
    if (*value == -std::numeric_limits<double>::infinity()) return "−∞ dB";
    if (!std::isfinite(*value)) return "—";
    return printed("%.2f dB", *value);
}

std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string pair(const std::string& key, const std::string& value) { return label(key) + "\t" + value; }

}  // namespace

std::string gateLine(const VadeziQCGate& gate) {
    const CNumericLocale numbers;
    std::string name = gate.displayName();
    const std::size_t length = characterCount(name);
    if (length < 32) name.append(32 - length, ' ');
    const std::string unit = gate.unit.empty() ? "" : " " + gate.unit;
    return "  " + name + " " + printed("%8.2f", gate.measured) + unit + "  (" + (gate.mustBeBelow ? "≤" : "≥") + " " +
           printed("%.2f", gate.limit) + unit + ")  " +
           label(gate.passed ? "vadezi.report.pass" : "vadezi.report.fail");
}

std::string text(const VadeziQCReportData& r, const VadeziSourceFacts& source, const std::filesystem::path& sourceURL) {
    const CNumericLocale numbers;
    std::vector<std::string> lines;
    const auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    add(label("vadezi.report.title"));
    add(std::string(62, '='));
    add("");
    add(label("vadezi.report.source"));
    add(pair("vadezi.report.file", sourceURL.filename().string()));
    add(pair("match.evidence.duration", printed("%.3f s", double(r.sampleCount) / r.sampleRate)));
    const long long rate = static_cast<long long>(source.originalSampleRate);
    add(pair("vadezi.report.sampleRate", source.resampled
                                             ? filled("vadezi.report.resampled", {std::int64_t(rate)})
                                             : std::to_string(rate) + " Hz"));
    add(pair("vadezi.report.bitDepth", source.originalBitDepth ? std::to_string(*source.originalBitDepth) + " bit"
                                                               : label("vadezi.report.floatUnknown")));
    add("");
    add(label("vadezi.report.engine"));
    add(pair("match.evidence.version", r.engineVersion));
    add(pair("vadezi.report.layout", r.layout == VadeziLayout::fiveOne ? "5.1" : "7.1"));
    add(pair("vadezi.report.style",
             label(r.style == VadeziUpmixStyle::natural ? "vadezi.style.natural" : "vadezi.style.cinematic")));
    add(pair("vadezi.report.contour",
             r.contourEnabled ? filled("vadezi.report.contourOn",
                                       {VadeziLeqMContour::shippedDepthDB, VadeziLeqMContour::peakFrequency})
                              : label("loudness.off")));
    add(pair("vadezi.report.outputFormat", "WAV 48 kHz / 24 bit PCM, TPDF dither"));
    add("");
    add(label("vadezi.report.analysis"));
    add(pair("aaf.stem.voice", printed("%.3f", r.confidence.voice)));
    add(pair("aaf.stem.music", printed("%.3f", r.confidence.music)));
    add(pair("vadezi.report.effects", printed("%.3f", r.confidence.effects)));
    add(pair("vadezi.report.ambience", printed("%.3f", r.confidence.ambience)));
    add(pair("vadezi.report.fullMix", printed("%.3f", r.confidence.fullMix)));
    add("");
    add(label("vadezi.report.loudness"));
    add(pair("vadezi.report.sourceLeqM", printed("%.1f", r.sourceLeqM.leqM)));
    add(pair("vadezi.report.renderLeqM", printed("%.1f", r.renderLeqM.leqM)));
    if (r.renderLeqMWithoutContour) {
        add(pair("vadezi.report.uncontouredLeqM", printed("%.1f", r.renderLeqMWithoutContour->leqM)));
        add(pair("vadezi.report.contourEffect",
                 printed("%.2f dB", r.renderLeqM.leqM - r.renderLeqMWithoutContour->leqM)));
    }
    add(pair("vadezi.report.sourceLUFS", printed("%.2f LUFS", r.sourceLUFS)));
    add(pair("vadezi.report.renderLUFS", printed("%.2f LUFS", r.integratedLUFS)));
    if (r.truePeakDBTP) add(pair("vadezi.report.truePeak", printed("%.2f dBTP", *r.truePeakDBTP)));
    if (!r.renderLeqM.calibrationVerified) {
        add("");
        add(label("vadezi.report.calibration"));
    }
    add("");
    add(label("vadezi.report.channelPeaks"));
    for (VadeziChannel channel : channels(r.layout)) {
        const auto found = r.peakPerChannelDBFS.find(channel);
        const double peak = found == r.peakPerChannelDBFS.end() ? -std::numeric_limits<double>::infinity() : found->second;
        add("  " + VadeziChannelNaming::displayName(channel) + "\t" +
            (std::isfinite(peak) ? printed("%.2f dBFS", peak) : label("vadezi.report.silent")));
    }
    add("");
    add(label("vadezi.report.downmix"));
    add(pair("vadezi.qc.broadband", dbString(r.downmix.broadbandDeviationDB)));
    add(pair("vadezi.qc.thirdOctave",
             filled("vadezi.report.atFrequency",
                    {dbString(r.downmix.worstThirdOctaveDeviationDB), r.downmix.worstThirdOctaveCenterHz})));
    add(pair("vadezi.qc.bandDrop", dbString(r.downmix.worstBandDropDB)));
    add(pair("vadezi.qc.correlation", printed("%.4f", r.downmix.correlation)));
    add(pair("vadezi.report.monoCorrelation", printed("%.4f", r.downmix.monoCorrelation)));
    add("");
    add(label("vadezi.report.spatial"));
    add(pair("vadezi.report.speechAll", std::isfinite(r.speechBandSurroundToFrontDB)
                                            ? printed("%.2f dB", r.speechBandSurroundToFrontDB)
                                            : "—"));
    add(pair("vadezi.report.speechVoice", std::isfinite(r.dialogueProtectionDB)
                                              ? printed("%.2f dB", r.dialogueProtectionDB)
                                              : label("vadezi.report.noVoice")));
    add("");
    add(label("vadezi.report.correlation"));
    for (const auto& [key, value] : r.correlationSummary) add("  " + key + "\t" + printed("%.4f", value));
    add("");
    add(label("vadezi.report.processing"));
    add(pair("vadezi.report.gain", r.coherentGainDB == 0 ? label("vadezi.report.none") : dbString(r.coherentGainDB)));
    add(pair("vadezi.report.boundaryFade", r.boundaryFadeMilliseconds == 0
                                               ? label("vadezi.report.noFade")
                                               : printed("%.1f ms", r.boundaryFadeMilliseconds)));
    add(pair("vadezi.report.dcOffset", r.sourceDCOffset < 0.0001
                                           ? label("vadezi.report.none")
                                           : filled("vadezi.report.dcValue", {r.sourceDCOffset})));
    add("");
    if (r.delivery) {
        const auto& d = *r.delivery;
        add(label("vadezi.report.delivery"));
        add(pair("vadezi.report.mode", label(d.mode == VadeziLoudnessMode::off          ? "vadezi.loudness.off"
                                             : d.mode == VadeziLoudnessMode::commercial ? "vadezi.loudness.commercial"
                                                                                        : "vadezi.loudness.trailer")));
        add(pair("vadezi.report.beforeCorrection", printed("%.1f", d.measuredLeqM)));
        add(pair("vadezi.report.correction", printed("%.2f dB", d.correctionDB)));
        add(pair("vadezi.report.writtenLeqM", printed("%.1f", d.finalFileLeqM)));
        std::vector<std::string> limited;
        for (const auto& [channel, change] : d.safetyLimiterGRdB)
            if (change < -0.01) limited.push_back(VadeziChannelNaming::displayName(channel) + " " + printed("%.2f", change) + " dB");
        std::sort(limited.begin(), limited.end());
        std::string list;
        for (const auto& entry : limited) list += (list.empty() ? "" : ", ") + entry;
        add(pair("vadezi.report.limiter", limited.empty() ? label("vadezi.report.limiterIdle") : list));
        add(pair("vadezi.report.clipped", std::to_string(d.clippedSamples)));
        add("");
    }
    add(label("vadezi.report.gates"));
    for (const auto& gate : r.gates) add(gateLine(gate));
    add("");
    add(label(r.allGatesPassed() ? "vadezi.report.resultPass" : "vadezi.report.resultFail"));
    add("");
    if (r.delivery && r.delivery->lfeLowBand) {
        const auto& lfe = *r.delivery->lfeLowBand;
        add(label("vadezi.report.lfeDelivery"));
        add(label("vadezi.report.lfeMethod"));
        add(pair("vadezi.report.lfeDigital", lfeValue(lfe.digitalDB())));
        add(pair("vadezi.report.lfePlaybackModel", lfeValue(lfe.assumedPlaybackDB())));
        add(label("vadezi.report.lfeNoApproval"));
        add("");
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace tarvello::VadeziQCReportWriter
