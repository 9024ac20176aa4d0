/*
 * Holds the processing choices in memory, keeps them in step with a Defaults store, and turns them
 * into conversion plans and presets. Construction migrates older keys, loads the stored choices
 * and then corrects values the format does not allow. From then on a setter assigns the field,
 * notifies the observers and calls persist, which writes only choices that differ from the last
 * known stored values. The isLoading_ flag holds back persist and the bitrate follow-ups, so
 * several fields can change as one; code that raises it has to lower it again and then normalize.
 * Insert chains are reached through a weak reference, and work on them is skipped when their store
 * is gone.
 */
#include "Tarvello/App/Model/ProcessingSettings.h"

#include <algorithm>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"

#include "Tarvello/App/Model/LengthToleranceMigration.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/NameShift/NameShiftStore.h"

namespace tarvello {
namespace {

// Typed reads: a stored value of another type counts as unreadable and gives
// the fallback, never a converted guess. Numbers count whether stored as
// integers or as doubles, since other writers of the store pick either.
std::optional<std::string> stringValue(const Defaults& d, std::string_view key) {
    auto value = d.object(key);
    if (value && value->is<std::string>()) return *value->get<std::string>();
    return std::nullopt;
}

std::optional<std::int64_t> integerValue(const Defaults& d, std::string_view key) {
    auto value = d.object(key);
    return value ? value->asInteger() : std::nullopt;
}

// Three levels decide: the stored value if it reads as a Boolean, then the registered default,
// then the caller's fallback. The last counts only for keys without a Boolean in the table, such
// as "tags.enabled"; for "startup.restore" the table's true wins whatever the caller passes.
bool booleanValue(const Defaults& d, std::string_view key, bool fallback) {
    if (auto value = d.object(key)) {
        if (auto flag = value->asBoolean()) return *flag;
    }
    if (auto registered = ProcessingSettings::registeredDefaults().find(std::string(key));
        registered != ProcessingSettings::registeredDefaults().end() && registered->second.is<bool>()) {
        return *registered->second.get<bool>();
    }
    return fallback;
}

template <typename Option> Option optionValue(const Defaults& d, std::string_view key, Option fallback) {
    auto raw = stringValue(d, key);
    if (!raw) return fallback;
    return fromRawValue<Option>(*raw).value_or(fallback);
}

std::string bitrateKey(AudioFormatOption format) { return "processing.bitrate." + std::string(rawValue(format)); }

}  // namespace

// Built on the first call and kept for the program's life, so references into it stay valid. It
// feeds both registerDefaults and the middle step of booleanValue. The "processing." choices are
// not in it; their fallbacks stand in loadStoredChoices.
const DefaultsDictionary& ProcessingSettings::registeredDefaults() {
    static const DefaultsDictionary values{
        {"startup.restore", true},
        {"display.processingSectionExpanded", true},
        {"loudness.resetOnLaunch", true},
        {"insert.keepOnReset", false},
        {"inserts.postInsertPlayerEnabled", false},
        {"inserts.advancedEnabled", false},
        {"match.trustMetadataCreationDate", false},
        {"match.automaticallyAssignVersions", false},
        {"quickdrop.enabled", false},
        {"check.blackLeadIn.enabled", true},
        {"check.blackLeadIn.threshold", std::int64_t{3}},
        {"check.lengthDifferenceTolerance.quarterFrames", std::int64_t{0}},
        {"zizurOrer.quality", "fast"},
        {"output.location.mode", "original"},
        {"output.name.technicalDetails", true},
        {"check.mono.enabled", true},
        {"dither.shaped16", false},
        {"audio.telephonyFormats.enabled", false},
        {"audio.openAudioFormats.visible", false},
        {"routing.appleAudioUnitsOnly", true},
        {"routing.audioUnitHostTempo", 120.0},
        {"routing.audioUnitHostTimeSignature", "4/4"},
    };
    return values;
}

ProcessingSettings::ProcessingSettings(std::shared_ptr<Defaults> defaults, std::optional<AACEncoderCapabilities::RateRanges> aacRates)
    : defaults_(defaults ? std::move(defaults) : TarvelloTestEnvironment::defaults()), aacRates_(std::move(aacRates)) {
    Defaults& d = *defaults_;
    // Runs ahead of registerDefaults, so the 0 registered for the new key plays no part in
    // deciding whether the store already holds it.
    migrateLengthToleranceSetting(d);
    d.registerDefaults(registeredDefaults());
    migrateMatchingQuality();
    if (booleanValue(d, "startup.restore", true)) loadStoredChoices();
    // Records what the store holds, not what the fields hold, and does so before anything can
    // persist. A choice that loading changed, such as a stored loudness reset to off, therefore
    // differs from its record and is written by the next persist.
    for (const auto& [key, value] : persistedChoices()) persisted_[key] = d.storedObject(key);
    setIsLoading(false);
    // With loading over, these two steps store their corrections, so a bitrate the format does not
    // offer or a format that is switched off is replaced in the store too.
    normalizeForFormat();
    enforceFormatVisibility();
}

// The stored quality tiers moved down one step; done once per store.
void ProcessingSettings::migrateMatchingQuality() {
    Defaults& d = *defaults_;
    // The store's own Boolean reading: a done flag written by any tool, as a
    // number or a "YES", must stop a second move down.
    if (d.boolean("zizurOrer.quality.remapped.v2")) return;
    // A value moves one step only: "ultraPrecise" becomes "precise" and stops there, because the
    // branches exclude each other. Without the flag set below, the next launch would take it on to
    // "fast".
    auto quality = stringValue(d, "zizurOrer.quality");
    if (quality == "ultraPrecise") {
        d.set("zizurOrer.quality", "precise");
    } else if (quality == "precise" || quality == "fast") {
        d.set("zizurOrer.quality", "fast");
    }
    d.set("zizurOrer.quality.remapped.v2", true);
    d.set("zizurOrer.quality.migratedToPrecise", true);
}

void ProcessingSettings::loadStoredChoices() {
    const Defaults& d = *defaults_;
    audioFormat_ = optionValue(d, "processing.audioFormat", AudioFormatOption::keepOriginal);
    video_ = videoOptionLegacyValue(stringValue(d, "processing.video"));
    // Zero stands for no usable bitrate, whether missing, mistyped or stored as 0. The default
    // depends on the format, so audioFormat_ has to be loaded first.
    bitrate_ = integerValue(d, "processing.bitrate").value_or(0);
    if (bitrate_ == 0) bitrate_ = defaultBitrate(audioFormat_);
    sampleRate_ = optionValue(d, "processing.sampleRate", SampleRateOption::source);
    bitDepth_ = optionValue(d, "processing.bitDepth", BitDepthOption::source);
    loudness_ = optionValue(d, "processing.loudness", LoudnessOption::off);
    customLUFSText_ = stringValue(d, "processing.customLUFS").value_or("-16");
    customTruePeakText_ = stringValue(d, "processing.customTruePeak").value_or("-1");
    customUsesRMS_ = booleanValue(d, "processing.customLoudnessRMS", false);
    // Still loading, so the stored choice stays until the next persist.
    if (booleanValue(d, "loudness.resetOnLaunch", true)) setLoudness(LoudnessOption::off);
}

// The returned handle is the only owner of the observer; observers_ keeps a weak reference. The
// caller holds the handle for as long as it wants calls, and releasing it ends the observation
// without a separate call.
std::shared_ptr<void> ProcessingSettings::observe(Observer observer) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    observers_.push_back(shared);
    return shared;
}

void ProcessingSettings::notify(Property property) {
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    auto current = observers_;  // an observer may observe or assign in turn
    for (const auto& weak : current) {
        // Locking keeps the observer alive during its own call. One released earlier in the same
        // round is skipped, and one added during the round hears only later changes.
        if (auto observer = weak.lock()) (*observer)(property);
    }
}

// The result tells the caller whether anything changed, which setAudioFormat and setBitrate use to
// stop early. Observers run inside this call, after the field has its new value but before the
// setter persists it, so an observer that reads the store may still find the old one.
template <typename T> bool ProcessingSettings::assign(T& field, T value, Property property) {
    if (field == value) return false;
    field = std::move(value);
    notify(property);
    return true;
}

void ProcessingSettings::setVideo(VideoOption value) {
    assign(video_, value, Property::video);
    persist();
}

void ProcessingSettings::setSampleRate(SampleRateOption value) {
    assign(sampleRate_, value, Property::sampleRate);
    persist();
}

void ProcessingSettings::setBitDepth(BitDepthOption value) {
    assign(bitDepth_, value, Property::bitDepth);
    persist();
}

void ProcessingSettings::setLoudness(LoudnessOption value) {
    assign(loudness_, value, Property::loudness);
    persist();
}

void ProcessingSettings::setCustomLUFSText(std::string value) {
    assign(customLUFSText_, std::move(value), Property::customLUFSText);
    persist();
}

void ProcessingSettings::setCustomTruePeakText(std::string value) {
    assign(customTruePeakText_, std::move(value), Property::customTruePeakText);
    persist();
}

void ProcessingSettings::setCustomUsesRMS(bool value) {
    assign(customUsesRMS_, value, Property::customUsesRMS);
    persist();
}

void ProcessingSettings::setIsLoading(bool value) { assign(isLoading_, value, Property::isLoading); }

// The new format is assigned first, because the setBitrate call inside restoreBitrate files the
// bitrate under audioFormat_. An unchanged format, or one set while loading, skips the follow-ups,
// which leaves a preset's own bitrate alone.
void ProcessingSettings::setAudioFormat(AudioFormatOption value) {
    if (!assign(audioFormat_, value, Property::audioFormat) || isLoading_) return;
    restoreBitrate(value);
    normalizeForFormat();
    persist();
}

// While loading, a bitrate reaches the field but not the per-format memory, so applying a preset
// does not by itself change what the format remembers.
void ProcessingSettings::setBitrate(std::int64_t value) {
    if (!assign(bitrate_, value, Property::bitrate) || isLoading_) return;
    rememberBitrate(value, audioFormat_);
    persist();
}

// One list gives both the keys the constructor records and the values persist compares. A choice
// missing here would not be written by persist; a new one also needs reading in loadStoredChoices
// and its key in resetKeys.
std::vector<std::pair<const char*, DefaultsValue>> ProcessingSettings::persistedChoices() const {
    return {
        {"processing.video", std::string(rawValue(video_))},
        {"processing.audioFormat", std::string(rawValue(audioFormat_))},
        {"processing.bitrate", bitrate_},
        {"processing.sampleRate", std::string(rawValue(sampleRate_))},
        {"processing.bitDepth", std::string(rawValue(bitDepth_))},
        {"processing.loudness", std::string(rawValue(loudness_))},
        {"processing.customLUFS", customLUFSText_},
        {"processing.customTruePeak", customTruePeakText_},
        {"processing.customLoudnessRMS", customUsesRMS_},
    };
}

void ProcessingSettings::persist() {
    if (isLoading_) return;
    Defaults& d = *defaults_;
    // Another run on the same settings (a second desktop on one home) may
    // have changed any of them since this one read them: a choice not
    // changed here is not written back with what this run read.
    for (const auto& [key, value] : persistedChoices()) {
        auto& known = persisted_[key];
        // Example: this run read bitrate 320, another run stored 256, and now the sample rate
        // changes here. The bitrate still equals its record of 320, so it is skipped and 256
        // stays; only the sample rate is written.
        if (known == value) continue;
        // Has to look before the write below, which would hide the other run's value. The check
        // only logs: this run's changed choice wins.
        if (d.storedObject(key) != known)
            Logger("settings").notice(std::string("Einstellung ") + key +
                                      " auch von einem anderen Programmlauf geändert, dieser Lauf schreibt seine Wahl");
        d.set(key, value);
        known = value;
    }
}

void ProcessingSettings::rememberBitrate(std::int64_t bitrate, AudioFormatOption format) {
    if (!usesBitrate(format)) return;
    defaults_->set(bitrateKey(format), bitrate);
}

void ProcessingSettings::restoreBitrate(AudioFormatOption format) {
    if (!usesBitrate(format)) return;
    // Nothing remembered, an unreadable value and 0 are treated alike and give the format's
    // default.
    auto remembered = integerValue(*defaults_, bitrateKey(format)).value_or(0);
    if (remembered == 0) remembered = defaultBitrate(format);
    if (remembered != bitrate_) setBitrate(remembered);
}

// Brings bitrate, sample rate and depth back into what the current format allows. Callers end
// loading first, since the setters used here store nothing while it is on. For a format that uses
// a bitrate, setBitrate also files the default under it, replacing a remembered one that is not
// offered.
void ProcessingSettings::normalizeForFormat() {
    auto format = audioFormat_;
    auto choices = bitrateChoices(format);
    if (std::find(choices.begin(), choices.end(), bitrate_) == choices.end()) setBitrate(defaultBitrate(format));
    auto rates = allowedSampleRates();
    if (std::find(rates.begin(), rates.end(), sampleRate_) == rates.end()) setSampleRate(SampleRateOption::r48);
    if (format == AudioFormatOption::flac &&
        (bitDepth_ == BitDepthOption::b8 || bitDepth_ == BitDepthOption::b32f)) {
        setBitDepth(BitDepthOption::source);
    }
}

void ProcessingSettings::enforceFormatVisibility() {
    const Defaults& d = *defaults_;
    if (isTelephony(audioFormat_) && !booleanValue(d, "audio.telephonyFormats.enabled", false)) {
        setAudioFormat(AudioFormatOption::keepOriginal);
    }
    if (isOpenFormat(audioFormat_) && !booleanValue(d, "audio.openAudioFormats.visible", false)) {
        setAudioFormat(AudioFormatOption::keepOriginal);
    }
}

std::vector<SampleRateOption> ProcessingSettings::allowedSampleRates() const {
    return tarvello::allowedSampleRates(audioFormat_, aacRates());
}

// Ranges given at construction take precedence over the encoder's own, so the allowed sample rates
// and the plans that take ranges rest on the same figures.
const AACEncoderCapabilities::RateRanges& ProcessingSettings::aacRates() const {
    return aacRates_ ? *aacRates_ : AACEncoderCapabilities::sampleRateRanges();
}

std::optional<LoudnessTarget> ProcessingSettings::makeLoudnessTarget() const {
    bool hot = booleanValue(*defaults_, "loudness.hotTargets.enabled", false);
    return tarvello::makeLoudnessTarget({loudness_, customLUFSText_, customTruePeakText_, customUsesRMS_}, hot);
}

bool ProcessingSettings::hasInvalidCustomLoudness() const {
    return tarvello::hasInvalidCustomLoudness({loudness_, customLUFSText_, customTruePeakText_, customUsesRMS_});
}

PlanInputs ProcessingSettings::planInputs() const {
    return {audioFormat_, bitrate_, sampleRate_, bitDepth_, makeLoudnessTarget(),
            booleanValue(*defaults_, "tags.enabled", false)};
}

std::optional<AudioConversionPlan> ProcessingSettings::makeAudioConversionPlan() const {
    return PlanBuilding::audioConversionPlan(planInputs(), aacRates());
}

std::optional<AudioConversionPlan> ProcessingSettings::makeAudioConversionPlan(
    const std::optional<std::string>& pictureExtension) const {
    return PlanBuilding::muxAudioPlan(planInputs(), pictureExtension, aacRates());
}

std::optional<AudioConversionPlan> ProcessingSettings::makeExtractionPlan(ExtractAudioVariant variant) const {
    return PlanBuilding::extractionPlan(planInputs(), variant, aacRates());
}

std::optional<AudioConversionPlan> ProcessingSettings::makeFallbackExtractionPlan(ExtractAudioVariant variant) const {
    return PlanBuilding::fallbackExtractionPlan(planInputs(), variant);
}

// Works outside loading, so the factory values are written to the store as choices, whereas
// resetToDefaults removes the keys. Other settings and the insert chains stay as they are.
void ProcessingSettings::applyFactoryStandard() {
    setVideo(VideoOption::keepOriginal);
    setAudioFormat(AudioFormatOption::keepOriginal);
    setSampleRate(SampleRateOption::source);
    setBitDepth(BitDepthOption::source);
    setLoudness(LoudnessOption::off);
    setBitrate(320);
    setCustomLUFSText("-16");
    setCustomTruePeakText("-1");
    setCustomUsesRMS(false);
    // With its key gone, each of these formats starts from defaultBitrate when it is next picked,
    // as restoreBitrate then finds nothing.
    for (AudioFormatOption format :
         {AudioFormatOption::m4a, AudioFormatOption::mp3, AudioFormatOption::oggVorbis, AudioFormatOption::opus})
        defaults_->remove(bitrateKey(format));
}

// resetToDefaults removes the keys listed here. "zizurOrer.quality.remapped.v2" is left out, so a
// "precise" chosen after a reset is not moved down by the migration at the next launch.
const std::vector<std::string_view>& ProcessingSettings::resetKeys() {
    static const std::vector<std::string_view> keys{
        "processing.video", "processing.audioFormat", "processing.bitrate", "processing.bitrate.m4a",
        "processing.bitrate.mp3", "processing.sampleRate", "processing.bitrate.oggVorbis", "processing.bitrate.opus",
        "processing.bitDepth", "processing.loudness", "processing.customLUFS", "processing.customTruePeak",
        "processing.customLoudnessRMS",
        "startup.restore", "display.processingSectionExpanded", "loudness.resetOnLaunch", "quickdrop.enabled",
        "quickdrop.onlyDecisivePairs", "notify.batchFinished", "notify.dockBadge", "check.blackLeadIn.enabled",
        "check.blackLeadIn.threshold", "check.mono.enabled", "audio.telephonyFormats.enabled",
        "audio.openAudioFormats.visible", "loudness.hotTargets.enabled",
        "check.lengthDifferenceTolerance.quarterFrames", "zizurOrer.quality", "warning.mp3HighBitrate.hidden",
        "warnings.pcmMovAcknowledged", "warnings.vadeziNoticeSeen",
        "insert.config", "insert.selection.v1", "inserts.advancedEnabled", "insert.keepOnReset",
        "inserts.postInsertPlayerEnabled", "routing.appleAudioUnitsOnly", "routing.audioUnitHostTempo",
        "routing.audioUnitHostTimeSignature", "routing.effectsMainOnly", "routing.loudnessMainOnly",
        "match.trustMetadataCreationDate", "match.automaticallyAssignVersions",
        "vadezi.enabled", "vadezi.upmixStyle", "vadezi.leqMContour", "vadezi.loudnessMode", "vadezi.analysisQuality",
        "vadezi.dcpCompatibility", "vadezi.dcpLanguage", "vadezi.dcpTerritory",
        "display.showMediaDetails", "dither.shaped16", "display.timeMode", "display.loudnessMeasure",
        "output.name.technicalDetails", "output.name.webSafe", "output.revealInFinder",
        "aafCleanup.duplicates", "aafCleanup.channelMode", "aafCleanup.metric", "aafCleanup.rmsThresholdDBFS",
        "aafCleanup.lsbMaximumCounts", "aafCleanup.gainMatching", "aafCleanup.silence", "aafCleanup.silencePeakDBFS",
        "aafCleanup.mixdowns", "aafCleanup.mixdownPatterns", "aafCleanup.applyToStems", "aafExport.splitChannels",
        "aafExport.sampleRate", "aafExport.mediaMode", "aafExport.stereoPairs",
    };
    return keys;
}

void ProcessingSettings::resetToDefaults() {
    for (std::string_view key : resetKeys()) defaults_->remove(key);
    // Values set aside as unreadable go too, but the archive of unreadable presets.
    defaults_->removeSetAsideValues({"presets.unreadable"});
    if (const auto standard = Defaults::standard(); standard != defaults_) standard->removeSetAsideValues({"presets.unreadable"});
    // Loading: the removed keys stay removed, so the next launch reads the defaults.
    setIsLoading(true);
    setVideo(VideoOption::keepOriginal);
    setAudioFormat(AudioFormatOption::keepOriginal);
    setBitrate(320);
    setSampleRate(SampleRateOption::source);
    setBitDepth(BitDepthOption::source);
    setLoudness(LoudnessOption::off);
    setCustomLUFSText("-16");
    setCustomTruePeakText("-1");
    setCustomUsesRMS(false);
    setIsLoading(false);
    normalizeForFormat();
    if (const auto store = insertsStore.lock()) store->reset();
    // Renaming keeps its switch, scope, profiles and list; only the rules and the selection go.
    NameShiftStore::shared().resetRulesAndSelection();
}

// Four choices decide. Bitrate, bit depth and the custom loudness fields may differ from
// applyFactoryStandard's values without changing the answer.
bool ProcessingSettings::isFactoryStandard() const {
    return video_ == VideoOption::keepOriginal && audioFormat_ == AudioFormatOption::keepOriginal &&
           sampleRate_ == SampleRateOption::source && loudness_ == LoudnessOption::off;
}

ProcessingPreset ProcessingSettings::makePreset(const std::string& name, bool includeInserts) const {
    ProcessingPreset preset;
    preset.id = makeUUIDString();
    preset.name = name;
    preset.video = std::string(rawValue(video_));
    preset.audioFormat = std::string(rawValue(audioFormat_));
    preset.bitrate = bitrate_;
    preset.sampleRate = std::string(rawValue(sampleRate_));
    preset.loudness = std::string(rawValue(loudness_));
    preset.customLUFSText = customLUFSText_;
    preset.customTruePeakText = customTruePeakText_;
    preset.customUsesRMS = customUsesRMS_;
    preset.bitDepth = std::string(rawValue(bitDepth_));
    if (includeInserts) {
        if (const auto store = insertsStore.lock()) {
            // Comes before the workspace is read, so that the captured states are part of the
            // copies below.
            store->captureEditorStates();
            const InsertsWorkspace& workspace = store->workspace;
            // The single chain is the selected one: B only when selected and present, otherwise A.
            // The workspace stored beside it keeps both, and apply prefers it when present.
            preset.inserts = workspace.selected == InsertsWorkspace::Variante::b && workspace.b ? *workspace.b : workspace.a;
            preset.insertsWorkspace = workspace;
        }
    }
    return preset;
}

namespace {

// An absent or unknown stored depth counts as the source's.
BitDepthOption presetBitDepth(const ProcessingPreset& preset) {
    if (!preset.bitDepth) return BitDepthOption::source;
    return fromRawValue<BitDepthOption>(*preset.bitDepth).value_or(BitDepthOption::source);
}

// Slot ids and chain identities are the store's bookkeeping, renewed when a
// preset is applied; what a render hears is the switch and each slot's unit,
// bypass and state. An empty slot is empty whatever else it remembers.
bool sameSlot(const AudioEffectSlotConfig& x, const AudioEffectSlotConfig& y) {
    if (x.component != y.component) return false;
    if (!x.component) return true;
    return x.name == y.name && x.manufacturerName == y.manufacturerName && x.bypassed == y.bypassed &&
           audioUnitStatesEqual(x.stateData, y.stateData);
}

// As the store keeps chains: six slots, missing ones empty, later ones dropped.
bool sameChain(const InsertsConfig& x, const InsertsConfig& y) {
    if (x.enabled != y.enabled) return false;
    static const AudioEffectSlotConfig empty;
    // A chain of two slots is compared with a full one by reading its indexes 2 to 5 as empty, so
    // the two can match only if the other's are empty too.
    for (std::size_t i = 0; i < InsertsConfig::slotCount; ++i)
        if (!sameSlot(i < x.slots.size() ? x.slots[i] : empty, i < y.slots.size() ? y.slots[i] : empty)) return false;
    return true;
}

// Whether applying the preset would leave the chains as they are. A preset
// without chains leaves them alone, so any chains match it; one with a single
// chain makes it chain A with no B. Which chain is selected is a listening
// choice and not compared.
bool chainsMatch(const InsertsWorkspace& current, const ProcessingPreset& preset) {
    if (preset.insertsWorkspace) {
        const InsertsWorkspace& wanted = *preset.insertsWorkspace;
        // Comparing the presence of B first means that, below, a current B implies a wanted one,
        // so *wanted.b can be dereferenced.
        if (!sameChain(current.a, wanted.a) || current.b.has_value() != wanted.b.has_value()) return false;
        return !current.b || sameChain(*current.b, *wanted.b);
    }
    return !preset.inserts || (sameChain(current.a, *preset.inserts) && !current.b);
}

}  // namespace

// Tells whether the preset agrees with what is set, as far as it counts for the chosen format.
// Format, sample rate and loudness are compared as raw strings, so a preset with an unknown name
// there never matches, even though apply would replace it with a fallback.
bool ProcessingSettings::matches(const ProcessingPreset& preset) const {
    if (video_ != videoOptionLegacyValue(preset.video)) return false;
    if (rawValue(audioFormat_) != preset.audioFormat) return false;
    if (rawValue(sampleRate_) != preset.sampleRate) return false;
    if (rawValue(loudness_) != preset.loudness) return false;
    // A bitrate counts only for formats that use one: a preset saved with 320 still matches at 192
    // if the format has no use for it.
    if (usesBitrate(audioFormat_) && bitrate_ != preset.bitrate) return false;
    if (audioFormat_ == AudioFormatOption::wav && bitDepth_ != presetBitDepth(preset)) return false;
    // FLAC tells only 16 bit apart from everything else.
    if (audioFormat_ == AudioFormatOption::flac &&
        (bitDepth_ == BitDepthOption::b16) != (presetBitDepth(preset) == BitDepthOption::b16))
        return false;
    if (loudness_ == LoudnessOption::custom &&
        (customLUFSText_ != preset.customLUFSText || customTruePeakText_ != preset.customTruePeakText ||
         customUsesRMS_ != preset.customUsesRMS))
        return false;
    // Applying replaces the chains, so a preset whose chains differ is not
    // what is set, however its choices compare.
    if (const auto store = insertsStore.lock(); store && !chainsMatch(store->workspace, preset)) return false;
    return true;
}

void ProcessingSettings::apply(const ProcessingPreset& preset) {
    // Loading keeps setAudioFormat from fetching the remembered bitrate and normalizing halfway,
    // and holds back writing until the whole preset is in the fields.
    setIsLoading(true);
    setVideo(videoOptionLegacyValue(preset.video));
    setAudioFormat(fromRawValue<AudioFormatOption>(preset.audioFormat).value_or(AudioFormatOption::keepOriginal));
    setBitrate(preset.bitrate);
    setSampleRate(fromRawValue<SampleRateOption>(preset.sampleRate).value_or(SampleRateOption::source));
    setBitDepth(presetBitDepth(preset));
    setLoudness(fromRawValue<LoudnessOption>(preset.loudness).value_or(LoudnessOption::off));
    setCustomLUFSText(preset.customLUFSText);
    setCustomTruePeakText(preset.customTruePeakText);
    setCustomUsesRMS(preset.customUsesRMS);
    setIsLoading(false);
    // Corrections come after loading has ended: a bitrate the format does not offer becomes its
    // default, and a format whose switch is off gives way to keepOriginal.
    normalizeForFormat();
    enforceFormatVisibility();
    // Needed even after the two steps above, which write nothing if they find nothing to correct.
    persist();
    if (const auto store = insertsStore.lock()) {
        // The workspace wins when both forms are present, since the single chain holds only the
        // one that was selected.
        if (preset.insertsWorkspace) {
            store->applyPresetWorkspace(*preset.insertsWorkspace, true);
        } else {
            store->restoreWorkspace(preset.inserts, true);
        }
    }
}

}  // namespace tarvello
