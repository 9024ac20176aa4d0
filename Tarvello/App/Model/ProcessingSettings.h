#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Model/ProcessingPreset.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

namespace tarvello {

class InsertsStore;

// The processing choices of the main window, persisted in the user defaults on
// every change. One instance per process, used from the main thread only.
class ProcessingSettings {
public:
    enum class Property {
        video, audioFormat, bitrate, sampleRate, bitDepth, loudness,
        customLUFSText, customTruePeakText, customUsesRMS, isLoading,
    };
    // Called after a property took a different value.
    using Observer = std::function<void(Property)>;

    // Registers the application's defaults, migrates older values and loads the
    // last choices. Without a store it uses TarvelloTestEnvironment::defaults();
    // without AAC rates the process-wide ones.
    explicit ProcessingSettings(std::shared_ptr<Defaults> defaults = nullptr,
                                std::optional<AACEncoderCapabilities::RateRanges> aacRates = std::nullopt);
    ProcessingSettings(const ProcessingSettings&) = delete;
    ProcessingSettings& operator=(const ProcessingSettings&) = delete;

    VideoOption video() const { return video_; }
    AudioFormatOption audioFormat() const { return audioFormat_; }
    std::int64_t bitrate() const { return bitrate_; }
    SampleRateOption sampleRate() const { return sampleRate_; }
    BitDepthOption bitDepth() const { return bitDepth_; }
    LoudnessOption loudness() const { return loudness_; }
    const std::string& customLUFSText() const { return customLUFSText_; }
    const std::string& customTruePeakText() const { return customTruePeakText_; }
    bool customUsesRMS() const { return customUsesRMS_; }
    bool isLoading() const { return isLoading_; }

    void setVideo(VideoOption value);
    void setAudioFormat(AudioFormatOption value);
    void setBitrate(std::int64_t value);
    void setSampleRate(SampleRateOption value);
    void setBitDepth(BitDepthOption value);
    void setLoudness(LoudnessOption value);
    void setCustomLUFSText(std::string value);
    void setCustomTruePeakText(std::string value);
    void setCustomUsesRMS(bool value);
    // While set, changes are neither persisted nor cascaded.
    void setIsLoading(bool value);

    // Back to the values of a fresh installation; the bit rates remembered per
    // format are forgotten.
    void applyFactoryStandard();
    // Every preference of the application back to its default: the keys of
    // resetKeys() are removed, the choices return to the factory values
    // without being written again, and the insert chain is reset. The output
    // location, presets, tags and migration flags stay.
    void resetToDefaults();
    static const std::vector<std::string_view>& resetKeys();
    // Picture, format, rate and loudness at their factory values.
    bool isFactoryStandard() const;

    // A new preset of the current choices with a fresh identity; with
    // `includeInserts` and a live insert store, also its chains.
    ProcessingPreset makePreset(const std::string& name, bool includeInserts) const;
    // Whether the choices equal the preset's, as far as the format uses them,
    // and, with a live insert store, whether the chains equal the preset's
    // (units, bypass and states; a preset without chains takes any).
    bool matches(const ProcessingPreset& preset) const;
    // Takes the preset's choices (unknown values fall back to the first case)
    // and, with a live insert store, its chains. The preset's bit rate wins
    // over the one remembered for its format.
    void apply(const ProcessingPreset& preset);

    // The insert store whose chains presets carry; not owned.
    std::weak_ptr<InsertsStore> insertsStore;

    // The observation lasts as long as the returned token.
    std::shared_ptr<void> observe(Observer observer);

    void persist();
    void restoreBitrate(AudioFormatOption format);
    void rememberBitrate(std::int64_t bitrate, AudioFormatOption format);
    void normalizeForFormat();
    void enforceFormatVisibility();
    // The sample rates the current format allows, as normalizing keeps them.
    std::vector<SampleRateOption> allowedSampleRates() const;

    // The loudness target and plans of the current choices; the user defaults
    // "loudness.hotTargets.enabled" and "tags.enabled" are read on every call.
    std::optional<LoudnessTarget> makeLoudnessTarget() const;
    bool hasInvalidCustomLoudness() const;
    std::optional<AudioConversionPlan> makeAudioConversionPlan() const;
    // For audio laid into a picture with this file extension.
    std::optional<AudioConversionPlan> makeAudioConversionPlan(const std::optional<std::string>& pictureExtension) const;
    std::optional<AudioConversionPlan> makeExtractionPlan(ExtractAudioVariant variant) const;
    std::optional<AudioConversionPlan> makeFallbackExtractionPlan(ExtractAudioVariant variant) const;
    // The conversion plan of the picture; none keeps it as it is.
    std::optional<VideoConversionPlan> makeVideoConversionPlan() const { return VideoConversionPlan::make(video_); }

    const std::shared_ptr<Defaults>& defaults() const { return defaults_; }

    // The 22 application-wide defaults registered at creation.
    static const DefaultsDictionary& registeredDefaults();

private:
    template <typename T> bool assign(T& field, T value, Property property);
    void notify(Property property);
    void migrateMatchingQuality();
    void loadStoredChoices();
    // The choices persist() writes, under their keys, as they stand.
    std::vector<std::pair<const char*, DefaultsValue>> persistedChoices() const;
    const AACEncoderCapabilities::RateRanges& aacRates() const;
    PlanInputs planInputs() const;

    std::shared_ptr<Defaults> defaults_;
    // Each persisted choice as this run last read or wrote it: only a choice
    // changed here is written, so one another run changed stays its.
    std::map<std::string, std::optional<DefaultsValue>> persisted_;
    std::optional<AACEncoderCapabilities::RateRanges> aacRates_;
    VideoOption video_ = VideoOption::keepOriginal;
    AudioFormatOption audioFormat_ = AudioFormatOption::keepOriginal;
    std::int64_t bitrate_ = 320;
    SampleRateOption sampleRate_ = SampleRateOption::source;
    BitDepthOption bitDepth_ = BitDepthOption::source;
    LoudnessOption loudness_ = LoudnessOption::off;
    std::string customLUFSText_ = "-16";
    std::string customTruePeakText_ = "-1";
    bool customUsesRMS_ = false;
    bool isLoading_ = true;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace tarvello
