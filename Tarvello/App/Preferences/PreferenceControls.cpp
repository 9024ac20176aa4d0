/*
 * Implements small input controls that hold no value of their own: a getter supplies the current
 * value and a setter receives a new one. A click or key press ends in the setter, after which the
 * control reads the getter again and shows what was really stored. Callers must call refresh when
 * the value changes by another route. The segmented picker also handles its arrow keys, paints the
 * field behind its segments and registers accessible interfaces for itself and them.
 */
#include "Tarvello/App/Preferences/PreferenceControls.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"

namespace tarvello {

namespace {

class SegmentAccessible : public QAccessibleWidget {
public:
    explicit SegmentAccessible(PickerSegment* segment) : QAccessibleWidget(segment, QAccessible::RadioButton) {}

    // The base state knows nothing of checking, so both flags are added here for the radio button
    // role to be read with its state.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = segment()->isChecked();
        return s;
    }
    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << pressAction();
    }
    void doAction(const QString& name) override {
        // Goes through click so that an assistive press takes the same path as the mouse,
        // including the write to the store.
        if (name == pressAction()) segment()->click();
        else QAccessibleWidget::doAction(name);
    }

private:
    PickerSegment* segment() const { return static_cast<PickerSegment*>(widget()); }
};

class PickerAccessible : public QAccessibleWidget {
public:
    explicit PickerAccessible(QWidget* picker) : QAccessibleWidget(picker, QAccessible::Grouping) {}
};

// Qt passes the class name from the meta-object, namespace included, so renaming either class or
// its namespace means changing these strings. Null for other classes lets Qt ask its remaining
// factories.
QAccessibleInterface* segmentedFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::PickerSegment"))
        if (auto* segment = qobject_cast<PickerSegment*>(object)) return new SegmentAccessible(segment);
    if (className == QLatin1String("tarvello::SegmentedPicker"))
        if (auto* picker = qobject_cast<SegmentedPicker*>(object)) return new PickerAccessible(picker);
    return nullptr;
}

}  // namespace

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
    // The static initializer runs once per process, so further pickers don't install the factory
    // again.
    static const bool factoryInstalled = (QAccessible::installFactory(segmentedFactory), true);
    (void)factoryInstalled;
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    buttons_->setExclusive(false);  // "none pressed" must be showable
    for (int index = 0; index < static_cast<int>(options_.size()); ++index) {
        auto* segment = new PickerSegment;
        segment->setText(options_[index].title);
        segment->setCheckable(true);
        segment->setAutoRaise(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setAccessibleName(options_[index].title);
        // The group's name, read with each segment, tells what it sets.
        segment->setAccessibleDescription(accessibleName);
        segment->setMinimumWidth(54);
        // Key presses go to the focused segment, not to the picker, so the picker has to filter
        // them there.
        segment->installEventFilter(this);
        // The button id is the option's index; the lookups by index and the click handler rely on
        // this match.
        buttons_->addButton(segment, index);
        layout->addWidget(segment);
    }
    // As the group isn't exclusive, clicking the pressed segment would release it. The value is
    // unchanged then, so nothing is written, and the refresh presses it again. The refresh also
    // puts the display back if the setter didn't take the new value.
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
        // Following the store is not a user's choice, so the toggles this causes are kept from
        // listeners.
        const QSignalBlocker quiet(button);
        button->setChecked(on);
    }
    // One Tab stop for the group: the pressed segment, else the first.
    const int stop = std::max(0, selectedIndex());
    // The other segments stay focusable by click but leave the Tab order. This must follow the
    // loop above, since the stop depends on which segment is now checked.
    for (int index = 0; index < static_cast<int>(options_.size()); ++index)
        buttons_->button(index)->setFocusPolicy(index == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

// An index outside the options finds no button and does nothing.
void SegmentedPicker::choose(int index) {
    QAbstractButton* button = buttons_->button(index);
    if (!button) return;
    const QList<QAbstractButton*> segments = buttons_->buttons();
    // Focus is noted before the click, whose handler may run arbitrary setter code, and moves only
    // if a segment had it, so focus isn't drawn in from elsewhere.
    const bool hadFocus = std::any_of(segments.begin(), segments.end(), [](QAbstractButton* b) { return b->hasFocus(); });
    if (!button->isChecked()) button->click();
    if (hadFocus) button->setFocus(Qt::OtherFocusReason);
}

bool SegmentedPicker::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    // The id is -1 for an object that isn't one of the segments; such events take the default path
    // below.
    const int at = buttons_->id(qobject_cast<QAbstractButton*>(watched));
    const int key = static_cast<QKeyEvent*>(event)->key();
    const int step = (key == Qt::Key_Left || key == Qt::Key_Up) ? -1 : (key == Qt::Key_Right || key == Qt::Key_Down) ? 1 : 0;
    if (at < 0 || step == 0 || count() == 0) return QWidget::eventFilter(watched, event);
    // Right-to-left layouts read the row the other way.
    const bool mirrored = layoutDirection() == Qt::RightToLeft && (key == Qt::Key_Left || key == Qt::Key_Right);
    // With three segments, Right at 2 gives 3, which wraps to 0, and Left at 0 gives -1, which
    // wraps to 2. Adding the count before the remainder matters because C++ keeps the sign of a
    // negative dividend. In a mirrored row Left at 0 goes to 1; Up and Down are not mirrored.
    int next = at + (mirrored ? -step : step);
    // Past either end the choice wraps round, as a radio group's does.
    next = (next + count()) % count();
    // A disabled segment is passed over.
    for (int tried = 0; tried < count() && !buttons_->button(next)->isEnabled(); ++tried)
        next = (next + (mirrored ? -step : step) + count()) % count();
    choose(next);
    // The key is consumed, or the button's own arrow handling could move the focus as well.
    return true;
}

int SegmentedPicker::selectedIndex() const {
    for (int index = 0; index < static_cast<int>(options_.size()); ++index)
        if (buttons_->button(index)->isChecked()) return index;
    return -1;
}

QAbstractButton* SegmentedPicker::segment(int index) const { return buttons_->button(index); }

// The picker paints beneath its child segments, so their titles appear on top. The half-pixel
// inset keeps the outline inside the widget's edge.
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
        // Segments are direct children, so their geometry is already in the picker's coordinates.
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
        // A held arrow keeps emitting clicked, and each one is a full step with its own read and
        // write.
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

// With a range of 0 to 10 and a step of 3, going up from 9 gives 12, clamped to 10 and written;
// another step up stays at 10 and writes nothing. A stored value that isn't finite counts as the
// minimum before the step is added.
void StepperControl::stepBy(double delta) {
    const double current = get_ ? get_() : minimum_;
    const double next = std::clamp((std::isfinite(current) ? current : minimum_) + delta, minimum_, maximum_);
    if (next != current && set_) set_(next);
    refresh();
}

void StepperControl::refresh() {
    const double current = get_ ? get_() : minimum_;
    // The negated comparisons leave both arrows enabled for NaN, where every ordering test is
    // false, so the user can step back to a valid number.
    up_->setEnabled(!(current >= maximum_));
    down_->setEnabled(!(current <= minimum_));
}

}  // namespace tarvello
