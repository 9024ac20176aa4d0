#include "Tarvello/App/Settings/ProcessingDisclosureSection.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QKeyEvent>
#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Settings/SettingsPanelRules.h"
#include "Tarvello/App/Settings/SettingsPanelView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/WorkspaceAnimation.h"
#include "Tarvello/Media/Options/LoudnessTargetTable.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

constexpr int sectionSideInset = 20;
constexpr int sectionHeaderHeight = 16;
constexpr int sectionAnimationMilliseconds = 220;

QString sectionText(const std::string& key) { return QString::fromStdString(localized(key)); }

QFont sectionCaptionFont(const QWidget* widget, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPixelSize(10);
    font.setWeight(weight);
    return font;
}

// The loudness as the summary names it: a standard's numbers without its
// name, a custom target as typed.
std::string summaryLoudnessPart(const ProcessingSettings& settings, bool hotTargets) {
    if (settings.loudness() == LoudnessOption::custom) {
        if (settings.hasInvalidCustomLoudness()) return localized("loudness.custom.invalid");
        return settings.customLUFSText() + (settings.customUsesRMS() ? " dBFS RMS" : " LUFS-I");
    }
    const std::string full = label(settings.loudness(), hotTargets);
    const auto cut = full.find(" \u2014 ");
    return cut == std::string::npos ? full : full.substr(0, cut);
}

}  // namespace

std::string processingSectionSummary(const ProcessingSettings& settings, bool hotTargets,
                                     const std::optional<InsertsStatusSummary>& inserts) {
    std::vector<std::string> parts;
    const AudioFormatOption format = settings.audioFormat();
    if (settings.video() != VideoOption::keepOriginal) parts.push_back(label(settings.video()));
    if (format != AudioFormatOption::keepOriginal) parts.push_back(label(format));
    if (usesBitrate(format)) {
        parts.push_back(SettingsPanelRules::bitrateTitle(settings.bitrate()).toStdString());
    } else if (format == AudioFormatOption::wav && settings.bitDepth() != BitDepthOption::source) {
        parts.push_back(label(settings.bitDepth()));
    }
    if (!isKeepOriginal(format)) {
        if (const auto hertz = nominalRate(settings.sampleRate())) parts.push_back(formatSampleRateKilohertz(*hertz));
    }
    if (settings.loudness() != LoudnessOption::off) parts.push_back(summaryLoudnessPart(settings, hotTargets));
    if (inserts && inserts->isNoteworthy) parts.push_back(inserts->text);
    if (parts.empty()) return localized("processing.section.none");
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += " \u00B7 ";
        joined += part;
    }
    return joined;
}

std::optional<double> updatedSettingsHeight(double current, double reported) {
    if (!std::isfinite(reported) || reported <= 1) return std::nullopt;
    if (std::abs(current - reported) <= 0.5) return std::nullopt;
    return std::round(reported);
}

// ---- Header

InlineDisclosureButton::InlineDisclosureButton(std::string titleKey, std::string collapseHintKey,
                                               std::string expandHintKey, QWidget* parent)
    : QAbstractButton(parent), titleKey_(std::move(titleKey)), collapseHintKey_(std::move(collapseHintKey)),
      expandHintKey_(std::move(expandHintKey)) {
    setObjectName(QStringLiteral("processingSection"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setText(sectionText(titleKey_));
    setFixedHeight(sectionHeaderHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateAccessibility();
}

void InlineDisclosureButton::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    updateAccessibility();
    update();
}

void InlineDisclosureButton::setCollapsedSummary(QString summary) {
    if (summary == summary_) return;
    summary_ = std::move(summary);
    updateAccessibility();
    update();
}

void InlineDisclosureButton::updateAccessibility() {
    setAccessibleName(sectionText(titleKey_));
    // Qt has no separate value and hint: the summary leads while collapsed.
    const QString hint = sectionText(expanded_ ? collapseHintKey_ : expandHintKey_);
    setAccessibleDescription(expanded_ || summary_.isEmpty() ? hint : summary_ + QStringLiteral(". ") + hint);
}

QSize InlineDisclosureButton::sizeHint() const { return {200, sectionHeaderHeight}; }

void InlineDisclosureButton::keyPressEvent(QKeyEvent* event) {
    keyboardActivation_ = true;
    // Return opens or closes the section as Space does: the key is the focused header's.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat()) click();
        event->accept();
    } else {
        QAbstractButton::keyPressEvent(event);
    }
    keyboardActivation_ = false;
}

void InlineDisclosureButton::keyReleaseEvent(QKeyEvent* event) {
    keyboardActivation_ = true;
    QAbstractButton::keyReleaseEvent(event);
    keyboardActivation_ = false;
}

void InlineDisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor secondary = resolve(DesignSystem::secondaryInk(), this);

    // The chevron in a frame 10 points wide at the leading edge.
    const QPointF centre(5, height() / 2.0);
    painter.setPen(QPen(secondary, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (expanded_) {
        painter.drawPolyline(QPolygonF({centre + QPointF(-3.2, -1.6), centre + QPointF(0, 1.6),
                                        centre + QPointF(3.2, -1.6)}));
    } else {
        painter.drawPolyline(QPolygonF({centre + QPointF(-1.6, -3.2), centre + QPointF(1.6, 0),
                                        centre + QPointF(-1.6, 3.2)}));
    }

    const QFont title = sectionCaptionFont(this, QFont::Medium);
    painter.setFont(title);
    painter.setPen(secondary);
    const double titleX = 10 + 8;
    const double titleWidth = QFontMetricsF(title).horizontalAdvance(text());
    painter.drawText(QRectF(titleX, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (!expanded_ && !summary_.isEmpty()) {
        const QFont body = sectionCaptionFont(this);
        painter.setFont(body);
        const double start = titleX + titleWidth + 12;
        const double available = width() - start;
        if (available > 0) {
            const QString shown = QFontMetricsF(body).elidedText(summary_, Qt::ElideMiddle, available);
            painter.drawText(QRectF(start, 0, available, height()), Qt::AlignVCenter | Qt::AlignRight, shown);
        }
    }
    if (hasFocus() && keyboardFocus_) {
        painter.setPen(QPen(resolve(DesignSystem::accent(), this), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

void InlineDisclosureButton::focusInEvent(QFocusEvent* event) {
    // The ring marks focus moved with the keyboard, not a window's first focus.
    keyboardFocus_ = InsertsStatusLine::isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

// ---- Section

ProcessingDisclosureSection::ProcessingDisclosureSection(AppState& state, InsertsStatusLine::OpenWindow openWindow,
                                                         QWidget* parent)
    : QWidget(parent), state_(state), openWindow_(std::move(openWindow)),
      header_(new InlineDisclosureButton("processing.section.title", "processing.section.collapseHint",
                                         "processing.section.expandHint", this)),
      frame_(new QWidget(this)) {
    setObjectName(QStringLiteral("processingDisclosureSection"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    frame_->setObjectName(QStringLiteral("processingPanelFrame"));
    reduceMotion_ = prefersReducedMotion();
    connect(header_, &QAbstractButton::clicked, this, [this] {
        const bool expanded = !expanded_;
        setExpanded(expanded, !header_->isKeyboardActivation());
        if (expansionChanged) expansionChanged(expanded);
    });
    connect(&state_, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("settingsRef") || name == QLatin1String("insertsStore")) buildPanel();
    });
    buildPanel();
    setProgress(1);
}

ProcessingDisclosureSection::~ProcessingDisclosureSection() {
    if (animation_) animation_->stop();
}

void ProcessingDisclosureSection::buildPanel() {
    const auto settings = state_.settingsRef().lock();
    const auto inserts = state_.insertsStore().lock();
    if (settings == settings_ && inserts == insertsStore_.lock()) return;
    settings_ = settings;
    insertsStore_ = inserts;
    delete panel_;
    panel_ = nullptr;
    settingsObservation_.reset();
    insertsObservation_.reset();
    hotTargetsObservation_.reset();
    if (settings_) {
        panel_ = new SettingsPanelView({settings_, &state_, insertsStore_, openWindow_}, frame_);
        panel_->installEventFilter(this);
        panel_->setReduceMotion(reduceMotion_);
        panel_->setEnabled(expanded_);
        panel_->show();
        QPointer<ProcessingDisclosureSection> self(this);
        settingsObservation_ = settings_->observe([self](ProcessingSettings::Property) {
            if (!self) return;
            self->refreshSummary();
            // After the panel's own refresh, which was queued first.
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (self) self->measurePanel();
                },
                Qt::QueuedConnection);
        });
        hotTargetsObservation_ = settings_->defaults()->observe([self](const std::string& key) {
            if (key != SettingsPanelView::hotTargetsKey) return;
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->refreshSummary();
                },
                Qt::QueuedConnection);
        });
        measurePanel();
    }
    if (inserts) {
        QPointer<ProcessingDisclosureSection> self(this);
        insertsObservation_ = inserts->observe([self] {
            if (self) self->refreshSummary();
        });
    }
    refreshSummary();
    place();
}

QString ProcessingDisclosureSection::summary() const { return header_->collapsedSummary(); }

void ProcessingDisclosureSection::refreshSummary() {
    if (!settings_) {
        header_->setCollapsedSummary(sectionText("processing.section.none"));
        return;
    }
    std::optional<InsertsStatusSummary> inserts;
    if (const auto store = insertsStore_.lock()) inserts = store->statusSummary();
    const bool hot = settings_->defaults()->boolean(SettingsPanelView::hotTargetsKey);
    header_->setCollapsedSummary(QString::fromStdString(processingSectionSummary(*settings_, hot, inserts)));
}

void ProcessingDisclosureSection::setExpanded(bool expanded, bool animated) {
    if (animation_) animation_->stop();
    expanded_ = expanded;
    header_->setExpanded(expanded);
    // Closed, none of the panel's controls can be reached by mouse, keys or
    // assistive technology; the frame leaves the screen once it is closed.
    if (panel_) panel_->setEnabled(expanded);
    const double target = expanded ? 1 : 0;
    if (!animated || !isVisible()) {
        setProgress(target);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(progress_);
    animation->setEndValue(target);
    animation->setDuration(sectionAnimationMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setProgress(value.toDouble()); });
    animation_ = animation;
    startWorkspaceAnimation(animation, reduceMotion_, QAbstractAnimation::DeleteWhenStopped);
}

void ProcessingDisclosureSection::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    if (panel_) panel_->setReduceMotion(reduce);
}

void ProcessingDisclosureSection::reportSettingsHeight(double height) {
    if (const auto next = updatedSettingsHeight(measuredHeight_, height)) {
        measuredHeight_ = *next;
        setFixedHeight(totalHeight());
        place();
    }
}

void ProcessingDisclosureSection::measurePanel() {
    if (!panel_) return;
    const int width = std::max(0, this->width() - 2 * sectionSideInset);
    // Qt lays out a hidden widget only once it is shown; the closed panel is
    // measured all the same, so its layouts are brought up to date here,
    // innermost first (the list runs from each holder to its descendants).
    const QList<QWidget*> holders = panel_->findChildren<QWidget*>();
    for (auto it = holders.crbegin(); it != holders.crend(); ++it)
        if (QLayout* inner = (*it)->layout()) inner->activate();
    if (QLayout* layout = panel_->layout()) layout->activate();
    const int natural = panel_->hasHeightForWidth() && width > 0 ? panel_->heightForWidth(width)
                                                                  : panel_->sizeHint().height();
    reportSettingsHeight(natural);
}

void ProcessingDisclosureSection::setProgress(double progress) {
    progress_ = progress;
    frame_->setVisible(progress_ > 0 && panel_);
    setFixedHeight(totalHeight());
    place();
}

int ProcessingDisclosureSection::totalHeight() const {
    const double frame = panel_ ? progress_ * measuredHeight_ : 0;
    const double top = 8 * (1 - progress_);
    const double bottom = 8 + 8 * progress_;
    return static_cast<int>(std::lround(top + sectionHeaderHeight + frame + bottom));
}

void ProcessingDisclosureSection::place() {
    const int width = std::max(0, this->width() - 2 * sectionSideInset);
    const int top = static_cast<int>(std::lround(8 * (1 - progress_)));
    header_->setGeometry(sectionSideInset, top, width, sectionHeaderHeight);
    const int frameHeight = panel_ ? static_cast<int>(std::lround(progress_ * measuredHeight_)) : 0;
    frame_->setGeometry(sectionSideInset, top + sectionHeaderHeight, width, frameHeight);
    if (panel_) panel_->setGeometry(0, 0, width, static_cast<int>(measuredHeight_));
}

QSize ProcessingDisclosureSection::sizeHint() const {
    const int panelWidth = panel_ ? panel_->sizeHint().width() : 0;
    return {panelWidth + 2 * sectionSideInset, totalHeight()};
}

void ProcessingDisclosureSection::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    measurePanel();
    place();
}

bool ProcessingDisclosureSection::eventFilter(QObject* watched, QEvent* event) {
    // The panel is laid out while closed too, so the height stays current.
    if (watched == panel_ && event->type() == QEvent::LayoutRequest) {
        QMetaObject::invokeMethod(this, [this] { measurePanel(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvello
