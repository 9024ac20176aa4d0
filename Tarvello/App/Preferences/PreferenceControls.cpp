#include "Tarvello/App/Preferences/PreferenceControls.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"

namespace tarvello {

MarkButton::MarkButton(int side, const char* hintKey) {
    setFixedSize(side, side);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    const QString hint = QString::fromStdString(localized(hintKey));
    setToolTip(hint);
    setAccessibleName(hint);
}

SegmentedPicker::SegmentedPicker(std::vector<ChoiceOption> options, std::function<QString()> get,
                                 std::function<void(const QString&)> set, const QString& accessibleName, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), get_(std::move(get)), set_(std::move(set)), buttons_(new QButtonGroup(this)) {
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    buttons_->setExclusive(false);  // "none pressed" must be showable
    for (int index = 0; index < static_cast<int>(options_.size()); ++index) {
        auto* segment = new QToolButton;
        segment->setText(options_[index].title);
        segment->setCheckable(true);
        segment->setAutoRaise(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setAccessibleName(options_[index].title);
        segment->setMinimumWidth(54);
        buttons_->addButton(segment, index);
        layout->addWidget(segment);
    }
    connect(buttons_, &QButtonGroup::idClicked, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(options_.size()) && set_) {
            const QString& value = options_[index].value;
            if (!get_ || get_() != value) set_(value);
        }
        refresh();
    });
    refresh();
}

void SegmentedPicker::refresh() {
    const QString stored = get_ ? get_() : QString();
    bool pressed = false;
    for (int index = 0; index < static_cast<int>(options_.size()); ++index) {
        // Two options with one value: the first is the one shown.
        const bool on = !pressed && options_[index].value == stored;
        pressed = pressed || on;
        QAbstractButton* button = buttons_->button(index);
        const QSignalBlocker quiet(button);
        button->setChecked(on);
    }
}

int SegmentedPicker::selectedIndex() const {
    for (int index = 0; index < static_cast<int>(options_.size()); ++index)
        if (buttons_->button(index)->isChecked()) return index;
    return -1;
}

QAbstractButton* SegmentedPicker::segment(int index) const { return buttons_->button(index); }

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath field;
    field.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    painter.fillPath(field, palette().color(QPalette::Button));
    painter.setPen(QPen(palette().color(QPalette::Mid), 0.5));
    painter.drawPath(field);
    // The pressed segment stands out on the field.
    if (const int selected = selectedIndex(); selected >= 0) {
        const QRectF face = QRectF(buttons_->button(selected)->geometry()).adjusted(0, 0, 0, 0);
        QPainterPath pressed;
        pressed.addRoundedRect(face, 5, 5);
        painter.fillPath(pressed, palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Base));
        painter.setPen(QPen(palette().color(QPalette::Mid), 0.5));
        painter.drawPath(pressed);
    }
}

StepperControl::StepperControl(double minimum, double maximum, double step, std::function<double()> get,
                               std::function<void(double)> set, const QString& accessibleName, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      get_(std::move(get)),
      set_(std::move(set)),
      up_(new QToolButton),
      down_(new QToolButton) {
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (auto [button, arrow] : {std::pair{up_, Qt::UpArrow}, std::pair{down_, Qt::DownArrow}}) {
        button->setArrowType(arrow);
        button->setFixedSize(18, 11);
        button->setAutoRepeat(true);
        layout->addWidget(button);
    }
    up_->setAccessibleName(accessibleName + QStringLiteral(" +"));
    down_->setAccessibleName(accessibleName + QStringLiteral(" -"));
    connect(up_, &QToolButton::clicked, this, [this] { stepUp(); });
    connect(down_, &QToolButton::clicked, this, [this] { stepDown(); });
    refresh();
}

void StepperControl::stepUp() { stepBy(step_); }
void StepperControl::stepDown() { stepBy(-step_); }

void StepperControl::stepBy(double delta) {
    const double current = get_ ? get_() : minimum_;
    const double next = std::clamp((std::isfinite(current) ? current : minimum_) + delta, minimum_, maximum_);
    if (next != current && set_) set_(next);
    refresh();
}

void StepperControl::refresh() {
    const double current = get_ ? get_() : minimum_;
    up_->setEnabled(!(current >= maximum_));
    down_->setEnabled(!(current <= minimum_));
}

}  // namespace tarvello
