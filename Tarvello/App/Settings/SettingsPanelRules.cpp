/*
 * Turns option values into the entries of the settings panel's pop-up menus and decides which
 * controls and warnings go with a choice. The functions keep no state: each works from its
 * arguments and from label or localized text, so the caller has to ask again when a format or flag
 * changes. Menu order is the order in which entries are appended here.
 */
#include "Tarvello/App/Settings/SettingsPanelRules.h"

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Options/LoudnessTargetTable.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::SettingsPanelRules {

namespace {

QString panelRuleText(std::string_view key) { return QString::fromStdString(localized(key)); }
QString panelRuleString(const std::string& value) { return QString::fromStdString(value); }

// Appends in the order given and leaves earlier entries alone, so a menu can be built from several
// calls.
template <typename Option>
void addPanelOptions(std::vector<NativePopUpEntry<Option>>& entries, std::initializer_list<Option> options) {
    for (Option option : options) entries.push_back(NativePopUpEntry<Option>::option(option, panelRuleString(label(option))));
}

}  // namespace

std::vector<NativePopUpEntry<VideoOption>> videoEntries() {
    using V = VideoOption;
    using Entry = NativePopUpEntry<V>;
    std::vector<Entry> entries;
    addPanelOptions(entries, {V::keepOriginal});
    // Each call opens with a separator and a header, which leaves the original choice alone above
    // the first group.
    auto group = [&](const char* header, std::initializer_list<V> options) {
        entries.push_back(Entry::separator());
        entries.push_back(Entry::header(panelRuleText(header)));
        addPanelOptions(entries, options);
    };
    group("video.group.horizontal", {V::h240, V::h360, V::h480, V::h540, V::h720, V::h1080, V::h2304});
    group("video.group.vertical", {V::v1280, V::v1920, V::v3840});
    group("video.group.square", {V::s720, V::s1080});
    group("video.group.percent", {V::p125, V::p25, V::p50});
    group("video.group.format", {V::photoJPEGOriginal, V::photoJPEGHD25, V::proRes422Original, V::proRes422HD25,
                                 V::dnxhdMOVOriginal, V::dnxhdMOVHD25, V::dnxhdMXFOriginal, V::dnxhdMXFHD25});
    return entries;
}

std::vector<NativePopUpEntry<AudioFormatOption>> audioFormatEntries(bool openFormatsVisible, bool telephonyEnabled,
                                                                    bool hasReferenceVideo) {
    using F = AudioFormatOption;
    std::vector<NativePopUpEntry<F>> entries;
    addPanelOptions(entries, {F::keepOriginal, F::keepOriginalAACMP4, F::wav, F::m4a, F::mp3});
    // A reference video overrules both flags: with one present, the menu is just the five formats
    // above. Without one, each flag adds its own block.
    if (openFormatsVisible && !hasReferenceVideo) addPanelOptions(entries, {F::oggVorbis, F::opus, F::flac});
    if (telephonyEnabled && !hasReferenceVideo) addPanelOptions(entries, {F::g711uLaw, F::g711aLaw});
    return entries;
}

bool showsBitDepth(AudioFormatOption format) {
    return format == AudioFormatOption::wav || format == AudioFormatOption::flac;
}

std::vector<NativePopUpEntry<BitDepthOption>> bitDepthEntries(AudioFormatOption format) {
    using D = BitDepthOption;
    std::vector<NativePopUpEntry<D>> entries;
    // FLAC is offered neither 8-bit nor 32-bit float. All other formats get the longer list, even
    // those for which showsBitDepth is false.
    if (format == AudioFormatOption::flac) {
        addPanelOptions(entries, {D::source, D::b16, D::b24});
    } else {
        addPanelOptions(entries, {D::source, D::b8, D::b16, D::b24, D::b32f});
    }
    return entries;
}

QString bitrateTitle(std::int64_t bitrate) { return QString::number(bitrate) + QStringLiteral(" kbit/s"); }

BitrateControl bitrateControl(AudioFormatOption format) {
    BitrateControl control;
    // Formats without a bitrate still get one entry, so the menu isn't empty. Its value 0 stands
    // for no bitrate and is titled with the source text instead of "0 kbit/s".
    if (!usesBitrate(format)) {
        control.entries.push_back(NativePopUpEntry<std::int64_t>::option(0, panelRuleText("audio.sampleRate.source")));
        return control;
    }
    control.isEnabled = true;
    for (std::int64_t rate : bitrateChoices(format))
        control.entries.push_back(NativePopUpEntry<std::int64_t>::option(rate, bitrateTitle(rate)));
    return control;
}

std::vector<NativePopUpEntry<SampleRateOption>> sampleRateEntries(const std::vector<SampleRateOption>& allowed) {
    std::vector<NativePopUpEntry<SampleRateOption>> entries;
    for (SampleRateOption rate : allowed) {
        const auto hertz = nominalRate(rate);
        // An option without a nominal rate has no number to format and takes the source text. The
        // order of the allowed list is kept, and an empty list gives an empty menu.
        entries.push_back(NativePopUpEntry<SampleRateOption>::option(
            rate, hertz ? panelRuleString(formatSampleRateKilohertz(*hertz)) : panelRuleText("audio.sampleRate.source")));
    }
    return entries;
}

std::vector<NativePopUpEntry<LoudnessOption>> loudnessEntries(bool hotTargets) {
    using L = LoudnessOption;
    using Entry = NativePopUpEntry<L>;
    std::vector<Entry> entries;
    entries.push_back(Entry::option(L::off, panelRuleString(label(L::off, hotTargets))));
    entries.push_back(Entry::separator());
    for (L option : allCases<L>()) {
        // Off and custom are placed by hand at the top and bottom, so they're skipped here to
        // avoid listing them twice. Any other case of the enum appears in between by itself;
        // hotTargets affects only the labels passed through here, not which entries exist.
        if (option == L::off || option == L::custom) continue;
        entries.push_back(Entry::option(option, panelRuleString(label(option, hotTargets))));
    }
    entries.push_back(Entry::separator());
    entries.push_back(Entry::option(L::custom, panelRuleString(label(L::custom, hotTargets))));
    return entries;
}

BitratePick bitratePick(AudioFormatOption format, std::int64_t bitrate, bool warningHidden, bool warningOpen) {
    // Only MP3 above 256 can lead to a warning: 256 itself is assigned, while 320 warns. A hidden
    // warning means direct assignment, even if warningOpen is set.
    if (format != AudioFormatOption::mp3 || bitrate <= 256 || warningHidden) return BitratePick::assign;
    // While the warning is open, another high pick yields drop, so it neither changes the bitrate
    // through assign nor asks for a second warning.
    return warningOpen ? BitratePick::drop : BitratePick::warn;
}

}  // namespace tarvello::SettingsPanelRules
