#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/InsertsStatusLine.h"
#include "Tarvello/App/Primitives/NativePopUpButton.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

class QGraphicsOpacityEffect;
class QGridLayout;
class QLabel;
class QVariantAnimation;

namespace tarvello {

class AppState;
class ProcessingSettings;

// A text field that marks its entry as unusable: a red outline, and the
// reason as its tooltip and accessible description. The entry stays as typed.
class LoudnessEntryField : public QLineEdit {
public:
    explicit LoudnessEntryField(QWidget* parent = nullptr);
    void setInvalid(bool invalid);
    bool isInvalid() const { return invalid_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool invalid_ = false;
};

// Holds content at its natural height and shows as much of it, from the top,
// as it is given; the height can be set between nothing and all of it.
class PanelRevealBox : public QWidget {
public:
    explicit PanelRevealBox(QWidget* content, QWidget* parent = nullptr);
    int naturalHeight() const;
    // Absent: the content's natural height, following it as it changes.
    void setShownHeight(std::optional<double> height);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeContent();

    QWidget* content_;
    std::optional<double> shownHeight_;
};

// The grid of processing choices in the main window. Every control edits the
// shared processing settings directly and keeps no copy of its own; what a
// control offers follows the format, two preferences and whether a reference
// picture is loaded.
class SettingsPanelView : public QWidget {
public:
    static constexpr const char* hotTargetsKey = "loudness.hotTargets.enabled";
    static constexpr const char* telephonyKey = "audio.telephonyFormats.enabled";
    static constexpr const char* openFormatsKey = "audio.openAudioFormats.visible";
    static constexpr const char* mp3WarningHiddenKey = "warning.mp3HighBitrate.hidden";

    struct Environment {
        std::shared_ptr<ProcessingSettings> settings;
        // The reference picture decides which formats are offered; none: no picture.
        AppState* appState = nullptr;
        std::weak_ptr<InsertsStore> insertsStore;
        InsertsStatusLine::OpenWindow openWindow;
    };

    explicit SettingsPanelView(Environment environment, QWidget* parent = nullptr);
    ~SettingsPanelView() override;

    // Reads the settings, the preferences and the reference picture again.
    void refresh();
    // The same once the current event is handled; several changes read once.
    void scheduleRefresh();

    // A bit rate picked by the user: MP3 above 256 kbit/s asks first.
    void pickBitrate(std::int64_t bitrate);
    bool isPresentingMP3Warning() const { return presentingMP3Warning_; }
    QMessageBox* mp3Warning() const { return mp3Warning_; }

    NativePopUpButton<VideoOption>* videoPopUp() const { return video_; }
    NativePopUpButton<AudioFormatOption>* audioFormatPopUp() const { return audioFormat_; }
    NativePopUpButton<BitDepthOption>* bitDepthPopUp() const { return bitDepth_; }
    NativePopUpButton<std::int64_t>* bitratePopUp() const { return bitrate_; }
    NativePopUpButton<SampleRateOption>* sampleRatePopUp() const { return sampleRate_; }
    NativePopUpButton<LoudnessOption>* loudnessPopUp() const { return loudness_; }
    NativePopUpButton<bool>* loudnessUnitPopUp() const { return unit_; }
    LoudnessEntryField* customLevelField() const { return level_; }
    LoudnessEntryField* customCeilingField() const { return ceiling_; }
    InsertsStatusLine* insertsStatusLine() const { return insertsLine_; }
    QLabel* rowLabel(const char* key) const;
    QLabel* footnote() const { return footnote_; }
    QLabel* invalidMessage() const { return invalidMessage_; }
    QWidget* customRow() const { return customRow_; }
    // How much of the custom loudness row shows while it fades in or out.
    double customRowOpacity() const { return customOpacity_; }
    // Whether the rows are still moving after a change of the loudness or video.
    bool isAnimating() const;
    // Under reduce motion the rows switch at once.
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* addRow(int row, const char* labelKey, QWidget* control);
    void applyAppearance();
    void presentMP3Warning(std::int64_t bitrate);
    void revealCustomRow(bool shown, bool animated);
    void setCustomReveal(double opacity, std::optional<double> height);
    void animateUnitChange(int fromWidth);
    void startPanelSpring(QVariantAnimation* animation);
    bool preference(const char* key) const;

    std::shared_ptr<ProcessingSettings> settings_;
    QPointer<AppState> appState_;
    QGridLayout* grid_;
    NativePopUpButton<VideoOption>* video_;
    NativePopUpButton<AudioFormatOption>* audioFormat_;
    QLabel* footnote_;
    QWidget* footnoteSpacer_;
    NativePopUpButton<BitDepthOption>* bitDepth_;
    NativePopUpButton<std::int64_t>* bitrate_;
    NativePopUpButton<SampleRateOption>* sampleRate_;
    InsertsStatusLine* insertsLine_;
    NativePopUpButton<LoudnessOption>* loudness_;
    PanelRevealBox* customArea_;
    QWidget* customRow_;
    QGraphicsOpacityEffect* customFade_;
    LoudnessEntryField* level_;
    NativePopUpButton<bool>* unit_;
    LoudnessEntryField* ceiling_;
    QLabel* ceilingUnit_;
    QGraphicsOpacityEffect* ceilingUnitFade_;
    QLabel* invalidMessage_;
    QPointer<QMessageBox> mp3Warning_;
    bool presentingMP3Warning_ = false;
    bool refreshQueued_ = false;
    bool refreshed_ = false;
    bool reduceMotion_;
    bool customShown_ = false;
    double customOpacity_ = 0;
    QPointer<QVariantAnimation> customAnimation_;
    std::optional<bool> shownUsesRMS_;
    QPointer<QVariantAnimation> unitAnimation_;
    std::optional<Appearance> appliedAppearance_;
    std::shared_ptr<void> settingsObservation_;
    std::shared_ptr<void> preferencesObservation_;
};

}  // namespace tarvello
