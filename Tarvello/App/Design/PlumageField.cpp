/*
 * Paints a moving colour field clipped to a rounded rectangle and lays a readability veil over it.
 * The free functions keep no state: they turn a time, a place and an appearance into colours,
 * while the widget supplies the clock, the size and the appearance. A timer asks for repaints
 * while the widget is shown and motion is allowed, and each paint works the whole frame out afresh
 * from the clock. The last part attaches such a field to another widget and keeps the two the same
 * size.
 */
#include "Tarvello/App/Design/PlumageField.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QDateTime>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsDropShadowEffect>

#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

namespace Plumage {

// Wrapped while still a double: a float near 800 million seconds moves in steps of 64, so the
// motion would stall. fmod keeps the sign of its input, hence the added wrap: -1 becomes about
// 627.32. The wrap causes no jump because the speeds in fieldColor make whole turns in it: 0.21 ×
// 200 pi is 21 turns, 0.13 makes 13, 0.17 makes 17 and 0.11 makes 11. A speed with a third decimal
// could break that.
double fieldTime(double secondsSince2001) {
    if (!std::isfinite(secondsSince2001)) return 0;
    const double wrapped = std::fmod(secondsSince2001, timeWrap);
    return wrapped < 0 ? wrapped + timeWrap : wrapped;
}

std::vector<PlumageScrimStop> scrimStops(PlumageReadabilityProfile profile, Appearance appearance) {
    std::vector<PlumageScrimStop> stops =
        profile == PlumageReadabilityProfile::leadingText
            ? std::vector<PlumageScrimStop>{{0, 0.72}, {0.46, 0.55}, {0.78, 0.28}, {1, 0.14}}
            : std::vector<PlumageScrimStop>{{0, 0.7}, {0.3, 0.4}, {0.5, 0.3}, {0.69, 0.38}, {1, 0.65}};
    const double scale = appearance == Appearance::dark ? 0.82 : 1.0;
    for (auto& stop : stops) stop.opacity *= scale;
    return stops;
}

QColor scrimColor(Appearance appearance) {
    return appearance == Appearance::dark ? QColor(Qt::black) : QColor::fromRgbF(0.992f, 0.982f, 0.952f);
}

QColor fieldColor(QPointF position, float time, QSizeF size, float cornerRadius, float dark) {
    const auto& spectrum = DesignSystem::magicSpectrum();
    // At least one point, so that an empty size cannot divide by zero.
    const float width = std::max(1.0f, static_cast<float>(size.width()));
    const float height = std::max(1.0f, static_cast<float>(size.height()));
    const float nx = static_cast<float>(position.x()) / width;
    const float ny = static_cast<float>(position.y()) / height;
    // Two slow, warped waves choose the place along the spectrum.
    const float a = std::sin(nx * 3.1f + time * 0.21f + std::sin(ny * 2.3f - time * 0.13f) * 1.4f);
    const float b = std::sin(ny * 4.2f - time * 0.17f + std::sin(nx * 2.7f + time * 0.11f) * 1.2f);
    // Both waves are moved to 0–1 and weighted 0.6 and 0.4, so the sum stays in 0–1 before it is
    // spread over four colour steps. 2.5 mixes entries 2 and 3 in equal parts; exactly 4 is held
    // at index 3 with a blend of 1, which keeps index + 1 at 4 or less.
    const float along = std::clamp((a * 0.5f + 0.5f) * 0.6f + (b * 0.5f + 0.5f) * 0.4f, 0.0f, 1.0f) * 4.0f;
    const int index = std::min(3, static_cast<int>(along));
    const float blend = along - static_cast<float>(index);
    const QColor& from = spectrum[index];
    const QColor& to = spectrum[index + 1];
    // Fine barbs, like the vanes of a feather, bend with the waves.
    const float barb = std::sin(static_cast<float>(position.x()) * 0.35f + a * 2.0f + ny * 6.0f) * 0.5f + 0.5f;
    // The rim within one corner radius of an edge is a little lighter.
    const float edge = std::min({static_cast<float>(position.x()), width - static_cast<float>(position.x()),
                                 static_cast<float>(position.y()), height - static_cast<float>(position.y())});
    // With a radius of 10, a point 5 from the edge gets 0.06. The clamp also covers samples that
    // lie just past the edge, and a radius of 0 skips the division.
    const float rim = cornerRadius > 0 ? std::clamp(1.0f - edge / cornerRadius, 0.0f, 1.0f) * 0.12f : 0.0f;
    // The share of the hue laid over the base; the rim lowers it, so more of the base shows there.
    const float strength = (dark > 0.5f ? 0.5f : 0.32f) + barb * 0.12f - rim;
    const float base[3] = {dark > 0.5f ? 0.114f : 1.0f, dark > 0.5f ? 0.125f : 1.0f, dark > 0.5f ? 0.169f : 1.0f};
    const float hue[3] = {
        static_cast<float>(from.redF() + (to.redF() - from.redF()) * blend),
        static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * blend),
        static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * blend),
    };
    float out[3];
    for (int i = 0; i < 3; ++i) out[i] = std::clamp(base[i] + (hue[i] - base[i]) * strength, 0.0f, 1.0f);
    return QColor::fromRgbF(out[0], out[1], out[2]);
}

}  // namespace Plumage

namespace {

// 1 January 2001 in seconds since 1970.
constexpr double referenceDate = 978307200.0;

// The field is soft: it is worked out every two points and drawn smoothly scaled.
constexpr double fieldStep = 2.0;

}  // namespace

PlumageField::PlumageField(double cornerRadius, PlumageReadabilityProfile profile, QWidget* parent)
    : QWidget(parent),
      cornerRadius_(cornerRadius),
      profile_(profile),
      reduceMotion_(prefersReducedMotion()),
      ticker_(new QTimer(this)) {
    clock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceDate; };
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Only the interval is set here; showEvent starts the timer.
    ticker_->setInterval(Plumage::frameIntervalMilliseconds);
    connect(ticker_, &QTimer::timeout, this, [this] { update(); });
}

void PlumageField::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    followMotionSetting();
    // With the timer stopped nothing else would ask for the still frame.
    update();
}

bool PlumageField::isAnimating() const { return ticker_->isActive(); }

void PlumageField::followMotionSetting() {
    if (!reduceMotion_ && isVisible()) {
        // Starting a running timer would begin its interval again and delay the next frame.
        if (!ticker_->isActive()) ticker_->start();
    } else {
        ticker_->stop();
    }
}

void PlumageField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followMotionSetting();
}

void PlumageField::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stopped directly, not through followMotionSetting: Qt still counts a minimised window as
    // visible.
    ticker_->stop();
}

void PlumageField::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0) return;
    const Appearance appearance = appearanceFor(this);
    const float dark = appearance == Appearance::dark ? 1.0f : 0.0f;
    frameTime_ = reduceMotion_ ? 0.0f : static_cast<float>(Plumage::fieldTime(clock ? clock() : 0));

    const QSizeF size = this->size();
    // One sample more than the steps needed, so the last step has a right-hand neighbour to blend
    // with. A width of 101 gives 52 samples, at 0 to 102 points; the clip cuts off the excess.
    const int columns = static_cast<int>(std::ceil(size.width() / fieldStep)) + 1;
    const int rows = static_cast<int>(std::ceil(size.height() / fieldStep)) + 1;
    QImage field(columns, rows, QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row) {
        auto* line = reinterpret_cast<QRgb*>(field.scanLine(row));
        for (int column = 0; column < columns; ++column) {
            const QPointF at(column * fieldStep, row * fieldStep);
            line[column] = Plumage::fieldColor(at, frameTime_, size, static_cast<float>(cornerRadius_), dark).rgb();
        }
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.setClipPath(shape);
    painter.drawImage(QRectF(0, 0, (columns - 1) * fieldStep, (rows - 1) * fieldStep), field,
                      QRectF(0, 0, columns - 1, rows - 1));

    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // The stops count from the leading edge, so a right-to-left layout runs the gradient from the
    // right.
    QLinearGradient veil(rightToLeft ? QPointF(width(), 0) : QPointF(0, 0), rightToLeft ? QPointF(0, 0) : QPointF(width(), 0));
    const QColor scrim = Plumage::scrimColor(appearance);
    for (const auto& stop : Plumage::scrimStops(profile_, appearance)) veil.setColorAt(stop.location, withOpacity(scrim, stop.opacity));
    painter.fillPath(shape, veil);
}

namespace ZizurOrerAura {

namespace {

// Keeps the field under the content and as large as it.
class Follower : public QObject {
public:
    // Being the content's child, the filter goes when the content goes; the QPointer covers a
    // field deleted earlier.
    Follower(QWidget* content, PlumageField* field) : QObject(content), field_(field) {
        content->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && field_) {
            field_->setGeometry(static_cast<QWidget*>(watched)->rect());
            field_->lower();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<PlumageField> field_;
};

}  // namespace

// Call it once per widget: each call adds another field and follower, and setGraphicsEffect
// replaces an effect already set. The geometry is set here because the follower acts only on later
// resizes.
PlumageField* apply(QWidget* content, double cornerRadius) {
    auto* field = new PlumageField(cornerRadius, PlumageReadabilityProfile::leadingText, content);
    field->setGeometry(content->rect());
    field->lower();
    new Follower(content, field);
    auto* shadow = new QGraphicsDropShadowEffect(content);
    QColor glow = DesignSystem::magicSpectrum().front();
    glow.setAlphaF(0.14f);
    shadow->setColor(glow);
    shadow->setOffset(0, 1);
    shadow->setBlurRadius(4);
    content->setGraphicsEffect(shadow);
    return field;
}

}  // namespace ZizurOrerAura

}  // namespace tarvello
