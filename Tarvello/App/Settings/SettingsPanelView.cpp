#include "Tarvello/App/Settings/SettingsPanelView.h"

#include <cmath>

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Settings/SettingsPanelRules.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/WorkspaceAnimation.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"

namespace tarvello {

namespace {

QString panelText(const char* key) { return QString::fromStdString(localized(key)); }

constexpr int panelPopUpHeight = 24;
constexpr const char* panelToneProperty = "panelTone";
enum class PanelTone { primary, secondary, tertiary, invalid };

QFont panelPixelFont(const QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    return font;
}

QColor panelToneColor(PanelTone tone, const QWidget* widget) {
    switch (tone) {
        case PanelTone::secondary: return resolve(DesignSystem::secondaryInk(), widget);
        case PanelTone::tertiary: return resolve(DesignSystem::tertiaryInk(), widget);
        case PanelTone::invalid: return QColor(0xE0, 0x3E, 0x36);
        case PanelTone::primary: break;
    }
    return resolve(DesignSystem::ink(), widget);
}

void paintPanelLabelInTone(QLabel* label) {
    const QVariant tone = label->property(panelToneProperty);
    if (!tone.isValid()) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, panelToneColor(PanelTone(tone.toInt()), label));
    label->setPalette(palette);
}

void setPanelLabelTone(QLabel* label, PanelTone tone) {
    if (label->property(panelToneProperty).toInt() == int(tone)) return;
    label->setProperty(panelToneProperty, int(tone));
    paintPanelLabelInTone(label);
}

// Native controls take their colours from the palette: one per appearance,
// so the fields and pop-ups match the surface they stand on.
QPalette settingsPanelPalette(Appearance appearance) {
    QPalette palette = QApplication::palette();
    const auto set = [&](QPalette::ColorRole role, const PaletteColor& color) {
        palette.setColor(role, color.resolved(appearance));
    };
    set(QPalette::Window, DesignSystem::surface());
    set(QPalette::WindowText, DesignSystem::ink());
    set(QPalette::Text, DesignSystem::ink());
    set(QPalette::ButtonText, DesignSystem::ink());
    set(QPalette::PlaceholderText, DesignSystem::tertiaryInk());
    set(QPalette::Highlight, DesignSystem::accent());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    if (appearance == Appearance::dark) {
        const QColor field = Palette::card().dark;
        palette.setColor(QPalette::Base, field);
        palette.setColor(QPalette::AlternateBase, field.lighter(110));
        palette.setColor(QPalette::Button, field);
        palette.setColor(QPalette::Light, field.lighter(130));
        palette.setColor(QPalette::Midlight, field.lighter(115));
        palette.setColor(QPalette::Mid, field.darker(120));
        palette.setColor(QPalette::Dark, field.darker(150));
        palette.setColor(QPalette::Shadow, Qt::black);
    }
    // Set above for every state: a pop-up that cannot be used is dimmed like its label.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, DesignSystem::tertiaryInk().resolved(appearance));
    return palette;
}

template <typename Value>
typename NativePopUpButton<Value>::Config panelPopUpConfig(std::vector<NativePopUpEntry<Value>> entries,
                                                      std::function<Value()> get,
                                                      std::function<void(const Value&)> set,
                                                      std::optional<int> width, bool enabled, const char* labelKey) {
    typename NativePopUpButton<Value>::Config config;
    config.entries = std::move(entries);
    config.selection = {std::move(get), std::move(set)};
    config.width = width;
    config.isEnabled = enabled;
    config.accessibilityLabel = panelText(labelKey);
    config.isBordered = true;
    return config;
}

template <typename Value>
typename NativePopUpButton<Value>::Config panelPopUpOfWidth(int width) {
    typename NativePopUpButton<Value>::Config config;
    config.width = width;
    return config;
}

}  // namespace

LoudnessEntryField::LoudnessEntryField(QWidget* parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setFixedWidth(64);
}

void LoudnessEntryField::setInvalid(bool invalid) {
    if (invalid == invalid_) return;
    invalid_ = invalid;
    const QString reason = invalid ? panelText("loudness.custom.invalid") : QString();
    setToolTip(reason);
    setAccessibleDescription(reason);
    update();
}

void LoudnessEntryField::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    if (!invalid_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(panelToneColor(PanelTone::invalid, this), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
}

PanelRevealBox::PanelRevealBox(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    content_->setParent(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int PanelRevealBox::naturalHeight() const { return content_->sizeHint().height(); }

void PanelRevealBox::setShownHeight(std::optional<double> height) {
    shownHeight_ = height;
    updateGeometry();
    placeContent();
}

QSize PanelRevealBox::sizeHint() const {
    const int height = shownHeight_ ? static_cast<int>(std::lround(*shownHeight_)) : naturalHeight();
    return {content_->sizeHint().width(), height};
}

bool PanelRevealBox::event(QEvent* event) {
    // The content's own layout changed (a child came or went): follow it.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        placeContent();
    }
    return QWidget::event(event);
}

void PanelRevealBox::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeContent();
}

void PanelRevealBox::placeContent() {
    // Pinned to the top at its natural height; what lies below the box is cut.
    content_->setGeometry(0, 0, width(), naturalHeight());
}

SettingsPanelView::SettingsPanelView(Environment environment, QWidget* parent)
    : QWidget(parent), settings_(std::move(environment.settings)), appState_(environment.appState),
      grid_(new QGridLayout(this)), reduceMotion_(prefersReducedMotion()) {
    setObjectName(QStringLiteral("settingsPanel"));
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(10);
    grid_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(panelPixelFont(this, 13));

    // A pop-up keeps the width it is created with; the entries come with the first refresh.
    video_ = new NativePopUpButton<VideoOption>(panelPopUpOfWidth<VideoOption>(320), this);
    audioFormat_ = new NativePopUpButton<AudioFormatOption>(panelPopUpOfWidth<AudioFormatOption>(320), this);
    bitDepth_ = new NativePopUpButton<BitDepthOption>(panelPopUpOfWidth<BitDepthOption>(140), this);
    bitrate_ = new NativePopUpButton<std::int64_t>(panelPopUpOfWidth<std::int64_t>(140), this);
    sampleRate_ = new NativePopUpButton<SampleRateOption>(panelPopUpOfWidth<SampleRateOption>(140), this);
    loudness_ = new NativePopUpButton<LoudnessOption>(panelPopUpOfWidth<LoudnessOption>(440), this);
    video_->setObjectName(QStringLiteral("settings.video"));
    audioFormat_->setObjectName(QStringLiteral("settings.audio"));
    bitDepth_->setObjectName(QStringLiteral("audio.bitDepth"));
    bitrate_->setObjectName(QStringLiteral("audio.bitrate"));
    sampleRate_->setObjectName(QStringLiteral("audio.sampleRate"));
    loudness_->setObjectName(QStringLiteral("loudness.title"));
    for (QWidget* popUp : std::initializer_list<QWidget*>{video_, audioFormat_, bitDepth_, bitrate_, sampleRate_, loudness_})
        popUp->setFixedHeight(panelPopUpHeight);

    footnote_ = new QLabel(panelText("audio.g711.footnote"), this);
    footnote_->setObjectName(QStringLiteral("audio.g711.footnote"));
    footnote_->setTextFormat(Qt::PlainText);
    footnote_->setWordWrap(true);
    footnote_->setFont(panelPixelFont(this, 10));
    footnote_->setContentsMargins(12, 0, 0, 0);
    footnote_->setProperty(panelToneProperty, int(PanelTone::secondary));
    footnoteSpacer_ = new QWidget(this);
    footnoteSpacer_->setFixedSize(0, 0);

    insertsLine_ = new InsertsStatusLine(environment.insertsStore, environment.openWindow, this);

    // The loudness cell: the pop-up, then the custom entries and their message,
    // which come and go together inside a box that can show part of them.
    auto* loudnessCell = new QWidget(this);
    auto* loudnessStack = new QVBoxLayout(loudnessCell);
    loudnessStack->setContentsMargins(0, 0, 0, 0);
    loudnessStack->setSpacing(0);
    loudnessStack->addWidget(loudness_, 0, Qt::AlignLeading);
    auto* customContent = new QWidget;
    auto* customStack = new QVBoxLayout(customContent);
    customStack->setContentsMargins(0, 8, 0, 0);
    customStack->setSpacing(8);
    customRow_ = new QWidget(customContent);
    customRow_->setObjectName(QStringLiteral("loudness.customRow"));
    customRow_->setFont(panelPixelFont(this, 12));
    auto* custom = new QHBoxLayout(customRow_);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(8);
    level_ = new LoudnessEntryField(customRow_);
    level_->setObjectName(QStringLiteral("loudness.customLevel"));
    level_->setAccessibleName(panelText("a11y.loudness.customLevel"));
    unit_ = new NativePopUpButton<bool>({}, customRow_);
    unit_->setObjectName(QStringLiteral("loudness.unit"));
    ceiling_ = new LoudnessEntryField(customRow_);
    ceiling_->setObjectName(QStringLiteral("loudness.customCeiling"));
    ceiling_->setAccessibleName(panelText("a11y.loudness.customCeiling"));
    ceilingUnit_ = new QLabel(customRow_);
    ceilingUnit_->setProperty(panelToneProperty, int(PanelTone::secondary));
    ceilingUnitFade_ = new QGraphicsOpacityEffect(ceilingUnit_);
    ceilingUnitFade_->setEnabled(false);
    ceilingUnit_->setGraphicsEffect(ceilingUnitFade_);
    custom->addWidget(level_, 0, Qt::AlignVCenter);
    custom->addWidget(unit_, 0, Qt::AlignVCenter);
    custom->addWidget(ceiling_, 0, Qt::AlignVCenter);
    custom->addWidget(ceilingUnit_, 0, Qt::AlignVCenter);
    custom->addStretch(1);
    customStack->addWidget(customRow_);
    invalidMessage_ = new QLabel(panelText("loudness.custom.invalid"), customContent);
    invalidMessage_->setObjectName(QStringLiteral("loudness.custom.invalid"));
    invalidMessage_->setFont(panelPixelFont(this, 10));
    invalidMessage_->setProperty(panelToneProperty, int(PanelTone::invalid));
    customStack->addWidget(invalidMessage_);
    customFade_ = new QGraphicsOpacityEffect(customContent);
    // Off while settled: the row is drawn as it is, not through the effect.
    customFade_->setEnabled(false);
    customContent->setGraphicsEffect(customFade_);
    customArea_ = new PanelRevealBox(customContent, loudnessCell);
    customArea_->setObjectName(QStringLiteral("loudness.customArea"));
    customArea_->hide();
    customRow_->hide();
    invalidMessage_->hide();
    loudnessStack->addWidget(customArea_);

    addRow(0, "settings.video", video_);
    addRow(1, "settings.audio", audioFormat_);
    grid_->addWidget(footnoteSpacer_, 2, 0);
    grid_->addWidget(footnote_, 2, 1);
    addRow(3, "audio.bitDepth", bitDepth_);
    addRow(4, "audio.bitrate", bitrate_);
    addRow(5, "audio.sampleRate", sampleRate_);
    addRow(6, "inserts.title", insertsLine_);
    addRow(7, "loudness.title", loudnessCell);
    grid_->setColumnStretch(1, 1);
    // Tab follows the rows: the inserts line stands above the loudness, made after it.
    QWidget::setTabOrder(sampleRate_, insertsLine_);

    connect(level_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        settings_->setCustomLUFSText(typed.toStdString());
    });
    connect(ceiling_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        settings_->setCustomTruePeakText(typed.toStdString());
    });

    QPointer<SettingsPanelView> self(this);
    settingsObservation_ = settings_->observe([self](ProcessingSettings::Property) {
        if (self) self->scheduleRefresh();
    });
    // Preference changes may come from any thread that writes the store.
    preferencesObservation_ = settings_->defaults()->observe([self](const std::string& key) {
        if (key != hotTargetsKey && key != telephonyKey && key != openFormatsKey) return;
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self) self->scheduleRefresh();
            },
            Qt::QueuedConnection);
    });
    if (appState_) {
        connect(appState_, &AppState::propertyChanged, this, [this](const QString& name) {
            if (name == QLatin1String("referenceVideo")) refresh();
        });
    }
    refresh();
}

SettingsPanelView::~SettingsPanelView() {
    if (mp3Warning_) mp3Warning_->deleteLater();
}

QLabel* SettingsPanelView::addRow(int row, const char* labelKey, QWidget* control) {
    auto* label = new QLabel(panelText(labelKey), this);
    label->setObjectName(QStringLiteral("label:") + QLatin1String(labelKey));
    label->setTextFormat(Qt::PlainText);
    // As tall as a pop-up, so the label's text sits on the control's line.
    label->setFixedHeight(panelPopUpHeight);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setProperty(panelToneProperty, int(PanelTone::primary));
    grid_->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignTop);
    grid_->addWidget(control, row, 1, Qt::AlignLeading | Qt::AlignTop);
    return label;
}

QLabel* SettingsPanelView::rowLabel(const char* key) const {
    return findChild<QLabel*>(QStringLiteral("label:") + QLatin1String(key), Qt::FindDirectChildrenOnly);
}

void SettingsPanelView::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    // Queued: a change usually comes from inside one of the pop-ups' own
    // handlers, which must not have their menu rebuilt under them.
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshQueued_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

bool SettingsPanelView::preference(const char* key) const { return settings_->defaults()->boolean(key); }

void SettingsPanelView::refresh() {
    const ProcessingSettings& s = *settings_;
    const AudioFormatOption format = s.audioFormat();
    const bool hasReference = appState_ && appState_->referenceVideo().has_value();
    const bool hot = preference(hotTargetsKey);
    ProcessingSettings* settings = settings_.get();

    video_->update(panelPopUpConfig<VideoOption>(SettingsPanelRules::videoEntries(), [settings] { return settings->video(); },
                                            [settings](const VideoOption& v) { settings->setVideo(v); }, 320, true,
                                            "settings.video"));
    audioFormat_->update(panelPopUpConfig<AudioFormatOption>(
        SettingsPanelRules::audioFormatEntries(preference(openFormatsKey), preference(telephonyKey), hasReference),
        [settings] { return settings->audioFormat(); },
        [settings](const AudioFormatOption& f) { settings->setAudioFormat(f); }, 320, true, "settings.audio"));

    const bool telephony = isTelephony(format);
    footnote_->setVisible(telephony);
    footnoteSpacer_->setVisible(telephony);

    const bool depth = SettingsPanelRules::showsBitDepth(format);
    bitDepth_->setVisible(depth);
    rowLabel("audio.bitDepth")->setVisible(depth);
    bitDepth_->update(panelPopUpConfig<BitDepthOption>(SettingsPanelRules::bitDepthEntries(format), [settings] { return settings->bitDepth(); },
                                                  [settings](const BitDepthOption& d) { settings->setBitDepth(d); },
                                                  140, true, "audio.bitDepth"));
    bitrate_->setVisible(!depth);
    QLabel* bitrateLabel = rowLabel("audio.bitrate");
    bitrateLabel->setVisible(!depth);
    const SettingsPanelRules::BitrateControl control = SettingsPanelRules::bitrateControl(format);
    setPanelLabelTone(bitrateLabel, control.isEnabled ? PanelTone::primary : PanelTone::tertiary);
    QPointer<SettingsPanelView> self(this);
    bitrate_->update(panelPopUpConfig<std::int64_t>(
        control.entries,
        [settings, enabled = control.isEnabled] { return enabled ? settings->bitrate() : std::int64_t{0}; },
        [self](const std::int64_t& n) {
            if (self) self->pickBitrate(n);
        },
        140, control.isEnabled, "audio.bitrate"));

    const bool keepsSource = isKeepOriginal(format);
    setPanelLabelTone(rowLabel("audio.sampleRate"), keepsSource ? PanelTone::tertiary : PanelTone::primary);
    sampleRate_->update(panelPopUpConfig<SampleRateOption>(
        SettingsPanelRules::sampleRateEntries(s.allowedSampleRates()), [settings] { return settings->sampleRate(); },
        [settings](const SampleRateOption& r) { settings->setSampleRate(r); }, 140, !keepsSource, "audio.sampleRate"));

    insertsLine_->refresh();

    loudness_->update(panelPopUpConfig<LoudnessOption>(SettingsPanelRules::loudnessEntries(hot), [settings] { return settings->loudness(); },
                                                  [settings](const LoudnessOption& l) { settings->setLoudness(l); },
                                                  440, true, "loudness.title"));
    const bool custom = s.loudness() == LoudnessOption::custom;
    // The rows move only for a change seen on screen, never on the first reading.
    if (custom != customShown_) revealCustomRow(custom, refreshed_ && isVisible());
    const QString levelText = QString::fromStdString(s.customLUFSText());
    if (level_->text() != levelText) level_->setText(levelText);
    const QString ceilingText = QString::fromStdString(s.customTruePeakText());
    if (ceiling_->text() != ceilingText) ceiling_->setText(ceilingText);
    const bool levelInvalid = isInvalidCustomLevel(s.customLUFSText());
    const bool ceilingInvalid = isInvalidCustomCeiling(s.customTruePeakText());
    level_->setInvalid(levelInvalid);
    ceiling_->setInvalid(ceilingInvalid);
    unit_->update(panelPopUpConfig<bool>({NativePopUpEntry<bool>::option(false, panelText("loudness.unit.lufs")),
                                     NativePopUpEntry<bool>::option(true, panelText("loudness.unit.rms"))},
                                    [settings] { return settings->customUsesRMS(); },
                                    [settings](const bool& rms) { settings->setCustomUsesRMS(rms); }, std::nullopt,
                                    true, "a11y.loudness.unit"));
    unit_->setFixedHeight(level_->sizeHint().height());
    ceilingUnit_->setText(panelText(s.customUsesRMS() ? "loudness.unit.dbfsPeak" : "loudness.unit.dbtp"));
    // The unit menu fits its title, at a width the panel sets: a pick does not
    // move the row before the change is animated.
    const bool unitChanged = shownUsesRMS_ && *shownUsesRMS_ != s.customUsesRMS();
    shownUsesRMS_ = s.customUsesRMS();
    if (unitChanged && custom && customRow_->isVisible()) {
        animateUnitChange(unit_->maximumWidth());
    } else if (!(unitAnimation_ && unitAnimation_->state() == QAbstractAnimation::Running)) {
        unit_->setFixedWidth(unit_->sizeHint().width());
    }
    // Leaving the custom target, the message goes with the row as it fades.
    if (custom) {
        invalidMessage_->setVisible(levelInvalid || ceilingInvalid);
        // Read again even while the panel is closed and posts no layout events.
        customArea_->updateGeometry();
    }
    refreshed_ = true;
}

void SettingsPanelView::revealCustomRow(bool shown, bool animated) {
    if (customAnimation_) customAnimation_->stop();
    customShown_ = shown;
    const double fromOpacity = customArea_->isHidden() ? 0 : customOpacity_;
    const double fromHeight = customArea_->isHidden() ? 0 : customArea_->height();
    const double toOpacity = shown ? 1 : 0;
    const auto settle = [this, shown] {
        if (!shown) {
            customArea_->hide();
            customRow_->hide();
            invalidMessage_->hide();
        }
        setCustomReveal(shown ? 1 : 0, std::nullopt);
    };
    if (shown) {
        customRow_->show();
        customArea_->show();
    }
    if (!animated) {
        settle();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this, fromOpacity, fromHeight, toOpacity, shown](const QVariant& value) {
                const double t = value.toDouble();
                // The natural height is read each step: the message may come meanwhile.
                const double toHeight = shown ? customArea_->naturalHeight() : 0;
                setCustomReveal(fromOpacity + (toOpacity - fromOpacity) * t, fromHeight + (toHeight - fromHeight) * t);
            });
    connect(animation, &QVariantAnimation::finished, this, settle);
    customAnimation_ = animation;
    setCustomReveal(fromOpacity, fromHeight);
    startPanelSpring(animation);
}

void SettingsPanelView::animateUnitChange(int fromWidth) {
    if (unitAnimation_) unitAnimation_->stop();
    // The unit menu widens or narrows to its new title, the ceiling moves
    // along, and the ceiling's new unit fades in.
    auto* animation = new QVariantAnimation(this);
    connect(animation, &QVariantAnimation::valueChanged, this, [this, fromWidth](const QVariant& value) {
        const double t = value.toDouble();
        const int toWidth = unit_->sizeHint().width();
        unit_->setFixedWidth(static_cast<int>(std::lround(fromWidth + (toWidth - fromWidth) * t)));
        ceilingUnitFade_->setOpacity(t);
        ceilingUnitFade_->setEnabled(t < 1);
    });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        unit_->setFixedWidth(unit_->sizeHint().width());
        ceilingUnitFade_->setEnabled(false);
    });
    unitAnimation_ = animation;
    startPanelSpring(animation);
}

void SettingsPanelView::startPanelSpring(QVariantAnimation* animation) {
    // The panel's spring is critically damped: an ease out over its response.
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(static_cast<int>(std::lround(DesignSystem::springSnappy().duration * 1000)));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    startWorkspaceAnimation(animation, reduceMotion_, QAbstractAnimation::DeleteWhenStopped);
}

bool SettingsPanelView::isAnimating() const {
    const auto running = [](const QVariantAnimation* animation) {
        return animation && animation->state() == QAbstractAnimation::Running;
    };
    return running(customAnimation_) || running(unitAnimation_);
}

void SettingsPanelView::setCustomReveal(double opacity, std::optional<double> height) {
    customOpacity_ = opacity;
    customFade_->setOpacity(opacity);
    customFade_->setEnabled(opacity < 1);
    customArea_->setShownHeight(height);
}

void SettingsPanelView::pickBitrate(std::int64_t bitrate) {
    const bool hidden = preference(mp3WarningHiddenKey);
    switch (SettingsPanelRules::bitratePick(settings_->audioFormat(), bitrate, hidden, presentingMP3Warning_)) {
        case SettingsPanelRules::BitratePick::assign:
            settings_->setBitrate(bitrate);
            break;
        case SettingsPanelRules::BitratePick::warn:
            presentMP3Warning(bitrate);
            break;
        case SettingsPanelRules::BitratePick::drop:
            break;
    }
    // The pop-up shows the bit rate in force, not the pick, until it is taken.
    scheduleRefresh();
}

void SettingsPanelView::presentMP3Warning(std::int64_t bitrate) {
    presentingMP3Warning_ = true;
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("mp3Warning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setIcon(QMessageBox::Information);
    box->setText(panelText("warning.mp3.title"));
    box->setInformativeText(panelText("warning.mp3.message"));
    QPushButton* ok = box->addButton(panelText("action.ok"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(panelText("action.cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(cancel);
    box->setCheckBox(new QCheckBox(panelText("warning.mp3.dontShowAgain"), box));
    mp3Warning_ = box;
    QPointer<SettingsPanelView> self(this);
    const std::shared_ptr<ProcessingSettings> settings = settings_;
    connect(box, &QMessageBox::finished, box, [self, settings, box, ok, bitrate] {
        if (box->checkBox() && box->checkBox()->isChecked()) settings->defaults()->set(mp3WarningHiddenKey, true);
        if (box->clickedButton() == ok) settings->setBitrate(bitrate);
        if (!self) return;
        self->presentingMP3Warning_ = false;
        self->refresh();
    });
    // Shown, not opened: opening would make it modal to the window alone.
    box->show();
}

bool SettingsPanelView::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::DynamicPropertyChange:
        case QEvent::ParentChange:
        case QEvent::Show:
            applyAppearance();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

void SettingsPanelView::paintEvent(QPaintEvent*) {
    // The appearance may be set on a window above after this panel was shown.
    if (appliedAppearance_ != appearanceFor(this)) applyAppearance();
}

void SettingsPanelView::applyAppearance() {
    const Appearance appearance = appearanceFor(this);
    if (appliedAppearance_ == appearance) return;
    appliedAppearance_ = appearance;
    setPalette(settingsPanelPalette(appearance));
    for (QLabel* label : findChildren<QLabel*>()) paintPanelLabelInTone(label);
    update();
}

}  // namespace tarvello
