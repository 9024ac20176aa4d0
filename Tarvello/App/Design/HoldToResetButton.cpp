/*
 * Joins Qt's input events, a HoldPressCatcher and the painting of a growing fill into one button.
 * Mouse, key, focus, hide and enable events go to the catcher, whose four callbacks update
 * isPressing_ and progress_ and run the action on commit. progress_ has two writers, setProgress
 * during a hold and the fallback animation after it, so setProgress stops the animation first.
 * Assistive technology takes a separate path that calls the action without touching the catcher or
 * the fill.
 */
#include "Tarvello/App/Design/HoldToResetButton.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QToolTip>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

namespace {

QString buttonText(const std::string& key) { return QString::fromStdString(localized(key)); }

// Rounds instead of truncating, so a product just below a whole number does not lose a
// millisecond; 0.15 s becomes 150.
int durationMs(const AnimationCurve& curve) { return static_cast<int>(std::lround(curve.duration * 1000)); }

// Read as a button named by its title; its press runs the command at once, as
// assistive technology cannot hold.
class HoldToResetAccessible : public QAccessibleWidget {
public:
    explicit HoldToResetAccessible(HoldToResetButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    QStringList actionNames() const override {
        // Pressing a disabled button does nothing, as its click would.
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    // Names other than press go to the base class, which keeps the standard widget actions
    // working.
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<HoldToResetButton*>(widget())->accessibilityPress();
        else QAccessibleWidget::doAction(name);
    }
};

// Qt offers this factory other classes as well; returning null for those lets it go on to other
// factories. The name must match the class with its namespace, so renaming either means changing
// the string.
QAccessibleInterface* holdToResetAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::HoldToResetButton") && object && object->isWidgetType())
        return new HoldToResetAccessible(static_cast<HoldToResetButton*>(object));
    return nullptr;
}

}  // namespace

HoldToResetButton::HoldToResetButton(Options options, std::function<void()> action, QWidget* parent,
                                     HoldPressCatcher::Environment environment)
    : QWidget(parent), options_(std::move(options)), action_(std::move(action)), catcher_(std::move(environment)) {
    // The factory is registered for the whole application, so the static runs this once however
    // many buttons are created.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(holdToResetAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    reduceMotion_ = prefersReducedMotion();
    // Fills in the pointer checks just where the environment left them unset, so a caller can
    // supply its own.
    if (!catcher_.environment().primaryButtonDown)
        catcher_.environment().primaryButtonDown = [this] { return mouseDown_; };
    if (!catcher_.environment().pointerInside) catcher_.environment().pointerInside = [this] { return insideNow(); };
    catcher_.holdDuration = options_.holdDuration;
    catcher_.isEnabled = options_.isEnabled;
    // The catcher knows nothing of the widget's enabled state beyond its own flag, so the
    // callbacks check isEnabled() themselves. This matters most for the commit, which is queued
    // and may arrive after the button was disabled.
    catcher_.onDown = [this] {
        if (!isEnabled()) return;
        isPressing_ = true;
        setProgress(0);
    };
    catcher_.onProgress = [this](double value) {
        if (isEnabled() && isPressing_) setProgress(std::clamp(value, 0.0, 1.0));
    };
    catcher_.onCancel = [this] {
        // Nothing is pressed and no fill is showing, so there is nothing to animate back.
        if (!isPressing_ && progress_ <= 0) return;
        isPressing_ = false;
        fallBack(false);
    };
    catcher_.onCommit = [this] {
        if (!isEnabled() || !isPressing_) return;
        // Cleared before the action runs, so code called from it sees the press as finished.
        isPressing_ = false;
        setProgress(1);
        if (action_) action_();
        fallBack(true);
    };
    // Comes after the callbacks are set, because disabling here sends an EnabledChange event that
    // reaches changeEvent and, through it, the catcher.
    setEnabled(options_.isEnabled);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(buttonText(options_.titleKey));
    setToolTip(buttonText(options_.tooltipKey));
    if (options_.fixedWidth) setFixedWidth(static_cast<int>(std::lround(*options_.fixedWidth)));
    setFixedHeight(static_cast<int>(std::lround(controlHeight())));
}

HoldToResetButton::~HoldToResetButton() {
    // The callbacks capture this, so they are dropped before the members they use are destroyed.
    catcher_.onDown = nullptr;
    catcher_.onProgress = nullptr;
    catcher_.onCancel = nullptr;
    catcher_.onCommit = nullptr;
}

double HoldToResetButton::controlHeight() const {
    return options_.controlHeightOverride.value_or(options_.compactPoeticStyle ? 30.0 : 26.0);
}

// Half the height gives fully rounded ends: 13 for the regular 26-pixel button, 15 for the compact
// 30-pixel one.
double HoldToResetButton::cornerRadius() const { return options_.cornerRadiusOverride.value_or(controlHeight() / 2); }

QFont HoldToResetButton::labelFont() const {
    QFont face = font();
    face.setPixelSize(options_.compactPoeticStyle ? 12 : 10);
    face.setWeight(QFont::Medium);
    return face;
}

// A fixed width wins over the text. Otherwise the label gets padding on both sides, so a 70-pixel
// label needs 70 + 24 = 94 pixels in the regular style and 102 in the compact one. The padding has
// to match the one in paintEvent, or the label would be cut short at its preferred size.
QSize HoldToResetButton::sizeHint() const {
    const double padding = options_.compactPoeticStyle ? 16 : 12;
    const int labelWidth = QFontMetrics(labelFont()).horizontalAdvance(buttonText(options_.titleKey));
    const int width = options_.fixedWidth ? static_cast<int>(std::lround(*options_.fixedWidth))
                                          : labelWidth + static_cast<int>(2 * padding);
    return {width, static_cast<int>(std::lround(controlHeight()))};
}

void HoldToResetButton::accessibilityPress() {
    if (isEnabled() && action_) action_();
}

void HoldToResetButton::setProgress(double value) {
    // A running fallback would overwrite the new value on its next frame. The pointer becomes null
    // by itself once the animation is deleted.
    if (fallback_) fallback_->stop();
    progress_ = value;
    update();
}

void HoldToResetButton::fallBack(bool afterCommit) {
    if (fallback_) fallback_->stop();
    const AnimationCurve& curve = reduceMotion_   ? DesignSystem::fadeQuick()
                                  : afterCommit ? DesignSystem::springSnappy()
                                                : DesignSystem::springQuick();
    auto* animation = new QVariantAnimation(this);
    // Starts from the fill as it stands, so a hold broken off at 0.4 shrinks from there without a
    // jump.
    animation->setStartValue(progress_);
    animation->setEndValue(0.0);
    animation->setDuration(durationMs(curve));
    // Springs are approximated by an ease-out that slows towards the end without overshooting, so
    // progress_ does not drop below zero.
    animation->setEasingCurve(curve.kind == AnimationCurve::Kind::spring ? QEasingCurve::OutCubic
                                                                          : QEasingCurve::InOutQuad);
    // Writes progress_ directly, since setProgress would stop the very animation that is
    // reporting.
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
    fallback_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Uses the position from the last mouse event instead of asking for the cursor; the press handler
// therefore stores it before starting the catcher.
bool HoldToResetButton::insideNow() const { return isVisible() && rect().contains(lastPointer_); }

void HoldToResetButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.45);
    const bool compact = options_.compactPoeticStyle;
    const bool transparent = options_.transparentBackground;
    const QRectF bounds = QRectF(rect());
    // A radius above half the shorter side is cut down to it, so an override of 20 on a
    // 26-pixel-high button draws as 13.
    const double radius = std::min(cornerRadius(), std::min(bounds.width(), bounds.height()) / 2);
    QPainterPath shape;
    shape.addRoundedRect(bounds, radius, radius);

    const QColor ink = resolve(DesignSystem::ink(), this);
    const QColor accent = resolve(DesignSystem::accent(), this);
    const QColor surface = resolve(DesignSystem::surface(), this);

    painter.save();
    // The fill below is a plain rectangle, and the clip gives it the button's rounded ends. The
    // clip is lifted again before the border, whose outer half would otherwise be cut away.
    painter.setClipPath(shape);
    if (!compact) {
        painter.fillPath(shape, withOpacity(surface, 0.82));
        painter.fillPath(shape, withOpacity(ink, isHovering_ ? 0.03 : 0.018));
    } else if (transparent) {
        painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, isHovering_ ? 0.03f : 0.02f));
    } else {
        painter.fillPath(shape, QColor::fromRgbF(1, 1, 1, isHovering_ ? 0.055f : 0.032f));
    }
    if (isEnabled() && isHovering_)
        painter.fillPath(shape, withOpacity(accent, compact && transparent ? 0.007 : 0.075));
    // The fill follows progress linearly: 0.4 on a 120-pixel button covers 48 pixels.
    const double fillWidth = std::max(0.0, bounds.width() * progress_);
    if (fillWidth > 0) {
        // Spans the full button rather than the filled part, so the colours stay in place while
        // the fill uncovers them.
        QLinearGradient gradient(bounds.topLeft(), bounds.topRight());
        if (compact && transparent) {
            gradient.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.055f));
            gradient.setColorAt(1, withOpacity(accent, 0.095));
        } else {
            gradient.setColorAt(0, withOpacity(accent, 0.94));
            gradient.setColorAt(1, withOpacity(accent, 0.78));
        }
        painter.fillRect(QRectF(bounds.left(), bounds.top(), fillWidth, bounds.height()), gradient);
    }
    painter.restore();

    QColor border;
    double lineWidth = 0.6;
    if (compact) {
        lineWidth = 0.65;
        border = transparent ? QColor::fromRgbF(1, 1, 1, isHovering_ ? 0.05f : 0.035f)
                             : QColor::fromRgbF(1, 1, 1, isHovering_ ? 0.22f : 0.15f);
    } else {
        border = withOpacity(resolve(Palette::hairline(), this), isHovering_ ? 0.82 : 0.62);
    }
    painter.setPen(QPen(border, lineWidth));
    painter.drawPath(shape.translated(0, 0));

    QColor label;
    // Above 0.58 the fill lies behind the middle of the centred label, so the label turns white;
    // on the way back it changes at the same point.
    if (labelIsWhite()) {
        label = Qt::white;
    } else if (compact) {
        const double opacity = transparent ? (isEnabled() ? 0.74 : 0.38) : (isEnabled() ? 0.92 : 0.48);
        label = QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
    } else {
        label = withOpacity(ink, isEnabled() ? 0.9 : 0.42);
    }
    painter.setPen(label);
    painter.setFont(labelFont());
    const double padding = compact ? 16 : 12;
    const QRectF textArea = bounds.adjusted(padding, 0, -padding, 0);
    // The extra pixel keeps rounding from shortening a label that just fits.
    painter.drawText(textArea, Qt::AlignCenter,
                     painter.fontMetrics().elidedText(buttonText(options_.titleKey), Qt::ElideRight,
                                                      static_cast<int>(std::ceil(textArea.width())) + 1));
}

void HoldToResetButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    mouseDown_ = true;
    lastPointer_ = event->position().toPoint();
    // A fresh number for every event keeps the catcher from dropping a second click as a repeat of
    // the first.
    catcher_.beginPress(++nextEventNumber_, HoldPressCatcher::Druckquelle::maus);
}

void HoldToResetButton::mouseMoveEvent(QMouseEvent* event) {
    lastPointer_ = event->position().toPoint();
    // Cancels on the move itself rather than at the next tick. Moves also arrive with no button
    // down, hence the tracking check.
    if (catcher_.isTrackingPress() && !rect().contains(event->position().toPoint())) catcher_.cancelPress(true);
}

void HoldToResetButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    mouseDown_ = false;
    lastPointer_ = event->position().toPoint();
    const bool inside = rect().contains(event->position().toPoint());
    // Has to be read before releasePress, which ends the tracking either way. When the hold
    // already committed on a tick this is false, and no hint appears.
    const bool wasHolding = catcher_.isTrackingPress();
    catcher_.releasePress(++nextEventNumber_, inside);
    // A plain click does nothing by design; say at once that the button wants a hold.
    if (wasHolding && inside && !catcher_.didCommitCurrentPress() && isEnabled() && !toolTip().isEmpty())
        QToolTip::showText(mapToGlobal(QPoint(0, height())), toolTip(), this, rect());
}

void HoldToResetButton::keyPressEvent(QKeyEvent* event) {
    if (!catcher_.keyDown(event->key() == Qt::Key_Space, event->isAutoRepeat())) QWidget::keyPressEvent(event);
}

void HoldToResetButton::keyReleaseEvent(QKeyEvent* event) {
    // A held key sends repeated release and press pairs on some platforms; passing these releases
    // on would end the hold early.
    if (event->isAutoRepeat() && event->key() == Qt::Key_Space) return;
    if (!catcher_.keyUp(event->key() == Qt::Key_Space)) QWidget::keyReleaseEvent(event);
}

void HoldToResetButton::focusOutEvent(QFocusEvent* event) {
    catcher_.focusLost();
    QWidget::focusOutEvent(event);
}

void HoldToResetButton::enterEvent(QEnterEvent* event) {
    isHovering_ = true;
    update();
    QWidget::enterEvent(event);
}

void HoldToResetButton::leaveEvent(QEvent* event) {
    isHovering_ = false;
    update();
    QWidget::leaveEvent(event);
}

void HoldToResetButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // Order matters here: disabling the catcher cancels the press, which starts the fallback
        // animation, and the setProgress(0) below then stops it, so a disabled button loses its
        // fill at once.
        catcher_.setEnabled(isEnabled());
        if (!isEnabled()) {
            isPressing_ = false;
            setProgress(0);
        }
    }
    QWidget::changeEvent(event);
}

void HoldToResetButton::hideEvent(QHideEvent* event) {
    // Leaving the screen or the window ends a running hold.
    catcher_.cancelPress(true);
    // The release may go elsewhere once the button is hidden, so the flag is cleared here.
    mouseDown_ = false;
    QWidget::hideEvent(event);
}

}  // namespace tarvello
