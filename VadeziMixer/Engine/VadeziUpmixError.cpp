/*
 * Builds the error values of a render and turns them into localized messages. The factories pair a
 * case with the string key from upmixErrorKey() and put a payload, if there is one, into the field
 * that fits its type. errorDescription() later goes the other way: it looks up the format by case
 * and fills it from that same field, so factory and description have to agree on the field. Failed
 * gates are first joined into one string by gateSummary(). The channel naming at the end stands
 * apart and keeps no state.
 */
#include "VadeziMixer/Engine/VadeziUpmixError.h"

#include <cstdio>
#include <utility>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"

namespace tarvello {

namespace {
const char* upmixErrorKey(VadeziUpmixError::Case c) {
    using C = VadeziUpmixError::Case;
    // There is no default label, so a compiler that checks switches over enums can point out a
    // case added without a key.
    switch (c) {
    case C::sourceUnreadable: return "vadezi.error.sourceUnreadable";
    case C::notStereo: return "vadezi.error.notStereo";
    case C::sourceTooShort: return "vadezi.error.sourceTooShort";
    case C::qualityGateFailed: return "vadezi.error.qualityGate";
    case C::anomaliesDetected: return "vadezi.error.anomalies";
    case C::writeFailed: return "vadezi.error.write";
    case C::renderToolFailed: return "vadezi.error.renderToolFailed";
    case C::tooLongForMemory: return "vadezi.error.tooLong";
    case C::scratchSpaceUnavailable: return "vadezi.error.scratchSpace";
    case C::emptySource: return "vadezi.error.emptySource";
    case C::silentSource: return "vadezi.error.silentSource";
    case C::scratchCapacityUnavailable: return "vadezi.error.scratchCapacity";
    case C::cancelled: return "vadezi.error.cancelled";
    }
    // Reached only by a value outside the enumerators, which then reads like renderToolFailed.
    return "vadezi.error.renderToolFailed";
}

// Two decimals with a point, whatever the locale, and a true minus sign.
std::string gateNumberText(double value) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.2f", value);
    // A leading ASCII hyphen is swapped for U+2212 and the digits follow from text + 1, so "-1.00"
    // becomes "−1.00".
    return text[0] == '-' ? "\u2212" + std::string(text + 1) : std::string(text);
}
}  // namespace

VadeziUpmixError::VadeziUpmixError(Case c, std::string key) : LocalizedError(std::move(key)), case_(c) {}

VadeziUpmixError VadeziUpmixError::withText(Case c, std::string text) {
    // The key handed to the base is derived from the same case that errorDescription() uses for
    // its lookup, so the two can't drift apart.
    VadeziUpmixError e(c, upmixErrorKey(c));
    e.text_ = std::move(text);
    return e;
}
VadeziUpmixError VadeziUpmixError::withNumber(Case c, std::int64_t number) {
    VadeziUpmixError e(c, upmixErrorKey(c));
    e.number_ = number;
    return e;
}

VadeziUpmixError VadeziUpmixError::sourceUnreadable(std::string fileName) {
    return withText(Case::sourceUnreadable, std::move(fileName));
}
VadeziUpmixError VadeziUpmixError::notStereo(std::int64_t channels) { return withNumber(Case::notStereo, channels); }
VadeziUpmixError VadeziUpmixError::sourceTooShort(std::int64_t minimumMilliseconds) {
    return withNumber(Case::sourceTooShort, minimumMilliseconds);
}
VadeziUpmixError VadeziUpmixError::qualityGateFailed(std::vector<VadeziQCGate> gates) {
    VadeziUpmixError e(Case::qualityGateFailed, upmixErrorKey(Case::qualityGateFailed));
    // The list is kept whole, passed gates included; gateSummary() does the filtering.
    e.gates_ = std::move(gates);
    return e;
}
VadeziUpmixError VadeziUpmixError::anomaliesDetected(std::vector<std::string> anomalies) {
    VadeziUpmixError e(Case::anomaliesDetected, upmixErrorKey(Case::anomaliesDetected));
    e.anomalies_ = std::move(anomalies);
    return e;
}
VadeziUpmixError VadeziUpmixError::writeFailed(std::string detail) { return withText(Case::writeFailed, std::move(detail)); }
VadeziUpmixError VadeziUpmixError::renderToolFailed(std::string detail) {
    return withText(Case::renderToolFailed, std::move(detail));
}
VadeziUpmixError VadeziUpmixError::tooLongForMemory(std::int64_t limitMinutes) {
    return withNumber(Case::tooLongForMemory, limitMinutes);
}
VadeziUpmixError VadeziUpmixError::scratchSpaceUnavailable(std::int64_t requiredGB) {
    return withNumber(Case::scratchSpaceUnavailable, requiredGB);
}
// Cases without a payload leave number_ at 0 and the text and lists empty.
VadeziUpmixError VadeziUpmixError::emptySource() { return {Case::emptySource, upmixErrorKey(Case::emptySource)}; }
VadeziUpmixError VadeziUpmixError::silentSource() { return {Case::silentSource, upmixErrorKey(Case::silentSource)}; }
VadeziUpmixError VadeziUpmixError::scratchCapacityUnavailable() {
    return {Case::scratchCapacityUnavailable, upmixErrorKey(Case::scratchCapacityUnavailable)};
}
VadeziUpmixError VadeziUpmixError::cancelled() { return {Case::cancelled, upmixErrorKey(Case::cancelled)}; }

std::string VadeziUpmixError::gateSummary(const std::vector<VadeziQCGate>& gates) {
    std::string summary;
    for (const auto& gate : gates) {
        // Skipping comes before the separator, and the separator depends on the text so far, not
        // on the index: passed, failed, failed gives "A, B" with no stray comma. If every gate
        // passed, the result is empty.
        if (gate.passed) continue;
        if (!summary.empty()) summary += ", ";
        // The measured value and the limit it missed, each with its unit.
        const std::string unit = gate.unit.empty() ? "" : " " + gate.unit;
        // The unit already carries its leading space, so a gate without a unit ends right after
        // the digits.
        summary += formatLocalized(VadeziLocalization::text("vadezi.error.qualityGate.item"),
                                   {gate.displayName(), gateNumberText(gate.measured) + unit, gateNumberText(gate.limit) + unit});
    }
    return summary;
}

std::string VadeziUpmixError::errorDescription() const {
    const std::string format = VadeziLocalization::text(upmixErrorKey(case_));
    switch (case_) {
    case Case::sourceUnreadable: return formatLocalized(format, {text_});
    // These four share number_, each in the unit its factory parameter names, so the localized
    // format has to supply the matching wording.
    case Case::notStereo:
    case Case::sourceTooShort:
    case Case::tooLongForMemory:
    case Case::scratchSpaceUnavailable: return formatLocalized(format, {number_});
    case Case::qualityGateFailed: return formatLocalized(format, {gateSummary(gates_)});
    // Covers the cases without a payload, but also writeFailed, renderToolFailed and
    // anomaliesDetected: their details stay out of the message and are read through text() and
    // anomalies().
    default: return format;
    }
}

namespace VadeziChannelNaming {

std::string suffix(VadeziChannel channel, VadeziLayout layout) {
    // Only the side surrounds depend on the layout: the left one is "Lss" in sevenOne and "Ls" in
    // any other, while the rear pair keeps its suffix.
    const bool seven = layout == VadeziLayout::sevenOne;
    switch (channel) {
    case VadeziChannel::left: return "L";
    case VadeziChannel::right: return "R";
    case VadeziChannel::center: return "C";
    case VadeziChannel::lfe: return "LFE";
    case VadeziChannel::leftSideSurround: return seven ? "Lss" : "Ls";
    case VadeziChannel::rightSideSurround: return seven ? "Rss" : "Rs";
    case VadeziChannel::leftRearSurround: return "Lrs";
    case VadeziChannel::rightRearSurround: return "Rrs";
    }
    return {};
}

std::string displayName(VadeziChannel channel) {
    // The key is built from the raw value, so a new channel also needs an "audio.channel." string.
    return VadeziLocalization::text("audio.channel." + std::string(rawValue(channel)));
}

}  // namespace VadeziChannelNaming

}  // namespace tarvello
