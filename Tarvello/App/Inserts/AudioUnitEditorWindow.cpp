/*
 * Builds the window around a plug-in editor and works out its size, place and control values. The
 * plug-in area is a stack whose front page is the native container, a generic view of sliders and
 * switches, a live-render view or a placeholder; the pointers generic_, live_ and placeholder_
 * record which of the last three exist, and the other methods branch on them. A user's edit leaves
 * as a signal, while a value from outside comes in through setControlValue, which blocks the
 * control's signals so that it is not reported back as an edit. presentEditorWindow places a
 * window before showing it, and setPluginSize keeps it within the screen afterwards.
 */
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Primitives/NamedPopUp.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

// The positions of a slider on a continuous port, or on an integer port whose range is wider than
// this. Narrower integer ports get one position per whole number.
constexpr int sliderSteps = 1000;

// A control's value as its field shows it: whole numbers for integer ports,
// else as many decimals as the port's range needs, then the unit.
QString controlValueText(float value, float minimum, float maximum, bool integer, const QString& unit) {
    const double range = std::abs(double(maximum) - double(minimum));
    // A port from 0 to 1 shows three decimals, one from 0 to 20 two, and one from 20 to 20000 a
    // single decimal.
    const int decimals = integer ? 0 : range >= 100 ? 1 : range >= 10 ? 2 : 3;
    QLocale locale;
    // Without group separators 20000 stays one run of digits, in a text that typedControlValue
    // later reads back.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(double(value), 'f', decimals);
    return unit.isEmpty() ? text : text + QChar(' ') + unit;
}

// The number typed into a control's field, its unit and spaces allowed after
// it; none when it is no number. Both the locale's and the C form are read.
std::optional<double> typedControlValue(QString text, const QString& unit) {
    text = text.trimmed();
    // The unit matches in either case and the second trim removes the space before it: with the
    // unit Hz, "440 hz" becomes "440 " and then "440".
    if (!unit.isEmpty() && text.endsWith(unit, Qt::CaseInsensitive)) text.chop(unit.size());
    text = text.trimmed();
    bool ok = false;
    double value = QLocale().toDouble(text, &ok);
    if (!ok) value = QLocale::c().toDouble(text, &ok);
    // The parser accepts words such as "inf" and "nan" as numbers. A NaN would pass through the
    // caller's clamp unchanged and reach the port, so it counts as no number here.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

QString editorText(const char* key) { return QString::fromStdString(localized(key)); }

}  // namespace

// The far edge is limited first and the near edge last, so the near edge wins when the frame is
// too large. In a room 1920 wide starting at 0, a frame 800 wide at 1500 moves to 1120; one 2000
// wide would get -80 and is held at 0. The added 1 is there because QRect's right() is left +
// width - 1.
QPoint frameTopLeftInside(QRect frame, QRect room) {
    const int left = std::max(room.left(), std::min(frame.left(), room.right() - frame.width() + 1));
    const int top = std::max(room.top(), std::min(frame.top(), room.bottom() - frame.height() + 1));
    return {left, top};
}

QPoint newEditorTopLeft(QRect frame, QRect opener, QRect room) {
    // The right side is tried before the left. With an opener covering 1000 to 1899 in a room 1920
    // wide, a frame 800 wide does not fit at 1900 and goes to 200.
    for (const int left : {opener.right() + 1, opener.left() - frame.width()}) {
        QRect beside = frame;
        beside.moveTopLeft({left, opener.top()});
        // Just the vertical place is corrected here. Correcting the horizontal one too would slide
        // the frame over the opener and make every side seem to fit.
        beside.moveTop(frameTopLeftInside(beside, room).y());
        if (room.contains(beside)) return beside.topLeft();
    }
    // Too wide for either side: against the screen's edge on the side with
    // more room, where it covers least of the window it was opened from.
    const int roomRight = room.right() - opener.right(), roomLeft = opener.left() - room.left();
    // Equal room on both sides picks the right. An opener covering 300 to 1599 of a room 1920 wide
    // leaves 320 on the right and 300 on the left, so a frame 800 wide starts at 1120 and ends at
    // the right edge.
    frame.moveTopLeft({roomRight >= roomLeft ? room.right() + 1 - frame.width() : room.left(), opener.top()});
    return frameTopLeftInside(frame, room);
}

namespace {

// The title bar and borders a window manager adds: those of a shown window
// when there is one, else an allowance for a title bar.
QMargins editorFrameMargins(const QWidget* window, const QWidget* reference) {
    for (const QWidget* shown : {window, reference}) {
        if (!shown || !shown->isVisible()) continue;
        const QRect frame = shown->frameGeometry();
        const QRect client = shown->geometry();
        // Equal rectangles mean that no frame is known for this window, so the next candidate is
        // asked instead of returning zero margins.
        if (frame != client)
            return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom()};
    }
    return {0, 32, 0, 0};
}

// With `centre` the window gets its first place: beside a visible `reference`, else in the middle
// of the screen. Without it a window that already fits stays where the user put it. The screen is
// that of a visible `reference`, so a new editor opens on the same one as its opener.
void keepEditorOnScreen(QWidget* window, const QWidget* reference, bool centre) {
    const QScreen* screen = reference && reference->isVisible() ? reference->screen() : window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    const QMargins margins = editorFrameMargins(window, reference);
    // geometry() leaves out the title bar and borders; they are added so that the whole frame is
    // tested against the room.
    QRect frame = window->geometry().marginsAdded(margins);
    if (centre) {
        if (reference && reference->isVisible()) {
            window->move(newEditorTopLeft(frame, reference->frameGeometry(), room));
            return;
        }
        frame.moveCenter(room.center());
    } else if (room.contains(frame)) {
        return;
    }
    // A window's position is that of its frame.
    window->move(frameTopLeftInside(frame, room));
}

}  // namespace

void presentEditorWindow(QWidget* window) {
    QWidget* previous = QApplication::activeWindow();
    // A line edit emits editingFinished as it loses the focus, which is how the typed text reaches
    // its handler. This has to come before the new window is activated.
    if (previous && previous != window)
        if (QWidget* focus = previous->focusWidget();
            focus && (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus)))
            focus->clearFocus();
    // Left to itself the window manager may put a large editor partly off the screen.
    const bool first = !window->isVisible() && !window->testAttribute(Qt::WA_Moved);
    // `first` is read before this call because move() sets WA_Moved. An editor that was hidden and
    // is shown again therefore keeps its place and is shifted just when it sticks out of the
    // screen.
    keepEditorOnScreen(window, previous != window ? previous : nullptr, first);
    window->show();
    window->raise();
    window->activateWindow();
}

bool isUsablePluginSize(QSize size) {
    return size.width() >= 20 && size.width() <= 20000 && size.height() >= 20 && size.height() <= 20000;
}

QSize usablePluginSizeOr(QSize size) { return isUsablePluginSize(size) ? size : QSize(480, 320); }

// The second member stays true even when a remembered size is used: a measured 1 by 1 with 800 by
// 600 remembered gives 800 by 600, still provisional.
InitialPluginSize initialPluginSize(QSize measured, std::optional<QSize> remembered) {
    if (isUsablePluginSize(measured)) return {measured, false};
    return {remembered && isUsablePluginSize(*remembered) ? *remembered : QSize(480, 320), true};
}

std::optional<QSize> coalescedPluginSize(const std::vector<QSize>& reported, std::optional<QSize> applied) {
    std::optional<QSize> last;
    for (const QSize size : reported)
        if (isUsablePluginSize(size)) last = size;
    // Just the last usable size is compared, so a UI that grows and returns to the applied size
    // within one turn causes no resize. Reports of 1x1, 600x400 and 0x0 give 600x400, or nothing
    // if that is already applied.
    if (!last || (applied && *applied == *last)) return std::nullopt;
    return last;
}

AudioUnitEditorWindow::AudioUnitEditorWindow(const QString& title, const nlohmann::json& presets, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setWindowTitle(title);
    // Closing must not delete the window, since closeEvent leaves the decision to whoever receives
    // closeRequested.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Without presets there is no bar: presetBox_ stays null, which the preset methods and
    // updateBar check for, and barHeight_ stays 0.
    if (presets.is_array() && !presets.empty()) {
        auto* bar = new QWidget(this);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(8, 4, 8, 4);
        auto* presetLabel = new QLabel(editorText("inserts.preset.label"), bar);
        row->addWidget(presetLabel);
        presetBox_ = new NamedPopUp(bar);
        presetLabel->setBuddy(presetBox_);
        presetBox_->addItem(editorText("inserts.preset.none"));
        for (const auto& preset : presets) presetBox_->addItem(QString::fromStdString(preset.value("name", "")));
        row->addWidget(presetBox_, 1);
        previous_ = new QPushButton(QStringLiteral("‹"), bar);
        previous_->setToolTip(editorText("inserts.preset.previous"));
        next_ = new QPushButton(QStringLiteral("›"), bar);
        next_->setToolTip(editorText("inserts.preset.next"));
        row->addWidget(previous_);
        row->addWidget(next_);
        column->addWidget(bar);
        barHeight_ = bar->sizeHint().height();
        // `activated` fires for a user's choice and not for setCurrentIndex, so the step buttons
        // below must emit presetChosen themselves. Row 0 is the custom row and goes out as -1.
        connect(presetBox_, &QComboBox::activated, this, [this](int row) { Q_EMIT presetChosen(row - 1); });
        // The step buttons go round the factory rows and skip the custom one.
        const auto step = [this](int by) {
            const int count = presetBox_->count() - 1;
            if (count <= 0) return;
            const int current = presetBox_->currentIndex() - 1;
            // Adding `count` keeps the remainder from going negative. With three presets, a step
            // forward from 2 gives 0 and a step back from 0 gives 2; from the custom row, forward
            // gives 0 and back gives 2.
            const int target = current < 0 ? (by > 0 ? 0 : count - 1) : (current + by + count) % count;
            presetBox_->setCurrentIndex(target + 1);
            Q_EMIT presetChosen(target);
        };
        connect(previous_, &QPushButton::clicked, this, [step] { step(-1); });
        connect(next_, &QPushButton::clicked, this, [step] { step(1); });
    }
    readOnlyBanner_ = new QLabel(editorText("inserts.render.readOnly"), this);
    readOnlyBanner_->setAlignment(Qt::AlignCenter);
    readOnlyBanner_->hide();
    column->addWidget(readOnlyBanner_);
    area_ = new QWidget(this);
    areaLayout_ = new QStackedLayout(area_);
    areaLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(area_, 1);
    container_ = new QWidget(area_);
    areaLayout_->addWidget(container_);
    // Comes last because it uses the area, the container, the banner and barHeight_.
    setPluginSize(pluginSize_);
}

// winId() creates the native window if there is none yet, so the container gets its X11 window at
// the first call.
quint64 AudioUnitEditorWindow::containerWindowID() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !container_) return 0;
    container_->setAttribute(Qt::WA_NativeWindow);
    return quint64(container_->winId());
}

// Earlier pages stay in the stack, hidden, which is what lets hideLiveRenderView return to them.
void AudioUnitEditorWindow::setArea(QWidget* content) {
    areaLayout_->addWidget(content);
    areaLayout_->setCurrentWidget(content);
}

// Builds one form row per port and enters each control in `controls` under its symbol. `live`
// decides which of the two edit signals the controls emit, so edits to an auditioned unit stay
// apart from those to the editor's own.
QWidget* AudioUnitEditorWindow::makeGenericView(const nlohmann::json& ports, GenericControls& controls, bool live) {
    auto* scroll = new QScrollArea(area_);
    scroll->setWidgetResizable(true);
    auto* form = new QWidget(scroll);
    auto* rows = new QFormLayout(form);
    const auto edited = [this, live](const std::string& symbol, float value) {
        if (live)
            Q_EMIT liveRenderPortEdited(QString::fromStdString(symbol), value);
        else
            Q_EMIT portEdited(QString::fromStdString(symbol), value);
    };
    for (const auto& port : ports) {
        const std::string symbol = port.value("symbol", "");
        const QString name = QString::fromStdString(port.value("name", symbol));
        GenericControl control{nullptr, port.value("minimum", 0.0f), port.value("maximum", 1.0f),
                               port.value("toggled", false), port.value("integer", false), port.value("output", false)};
        // Equal or reversed bounds give way to a span of 1, so 5 to 5 becomes 5 to 6; the slider
        // arithmetic divides by the span.
        if (!(control.maximum > control.minimum)) control.maximum = control.minimum + 1;
        if (control.toggled) {
            auto* box = new QCheckBox(form);
            box->setEnabled(!control.output);
            connect(box, &QCheckBox::toggled, this, [edited, symbol](bool on) { edited(symbol, on ? 1.0f : 0.0f); });
            control.widget = box;
        } else {
            control.unit = QString::fromStdString(port.value("unit", std::string()));
            auto* row = new QWidget(form);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* slider = new QSlider(Qt::Horizontal, row);
            // An integer port from -12 to 12 gets the positions 0 to 24, one per value. One from 0
            // to 20000 gets 0 to 1000, so each position moves it by 20.
            const bool stepped = control.integer && control.maximum - control.minimum <= sliderSteps;
            slider->setRange(0, stepped ? int(control.maximum - control.minimum) : sliderSteps);
            slider->setEnabled(!control.output);
            slider->setMinimumWidth(240);
            auto* field = new QLineEdit(row);
            field->setObjectName(QString::fromStdString(symbol + ".value"));
            field->setReadOnly(control.output);
            field->setAlignment(Qt::AlignRight);
            // The bound of larger magnitude, made negative, stands for the longest text: a range
            // of -60 to 6 dB is measured as "-60.00 dB". Two more digits and 12 pixels leave space
            // for typing.
            const QString widest = controlValueText(-std::max(std::abs(control.minimum), std::abs(control.maximum)),
                                                    control.minimum, control.maximum, control.integer, control.unit);
            field->setFixedWidth(field->fontMetrics().horizontalAdvance(widest + QStringLiteral("00")) + 12);
            field->setAccessibleName(name);
            control.field = field;
            // The lambda copies `control` before its widget is set, so the slider is captured
            // separately. Field and unit must be set by now for the copy to hold them. `current`
            // is a shared pointer, so the copies here and the entry in the map see the same value.
            connect(slider, &QSlider::valueChanged, this, [edited, symbol, control, slider](int position) {
                if (slider->signalsBlocked()) return;
                const double fraction = double(position) / slider->maximum();
                float value = float(control.minimum + fraction * (control.maximum - control.minimum));
                if (control.integer) value = std::round(value);
                *control.current = value;
                // setText does not emit editingFinished, so this does not start the field's
                // handler.
                control.field->setText(
                    controlValueText(value, control.minimum, control.maximum, control.integer, control.unit));
                edited(symbol, value);
            });
            connect(field, &QLineEdit::editingFinished, this, [edited, symbol, control, slider] {
                const auto typed = typedControlValue(control.field->text(), control.unit);
                // Text that is no number in the port's unit leaves the value as it was.
                float value = *control.current;
                if (typed) {
                    // A typed value stands as typed, within the port's range.
                    value = float(std::clamp(*typed, double(control.minimum), double(control.maximum)));
                    if (control.integer) value = std::round(value);
                    *control.current = value;
                    // Unblocked, the slider's handler would replace the typed value by the nearest
                    // position and emit a second edit: on a port from 0 to 1, a typed 0.1234 would
                    // turn into 0.123.
                    const QSignalBlocker blocker(slider);
                    slider->setValue(int(std::lround((double(value) - control.minimum) /
                                                     (control.maximum - control.minimum) * slider->maximum())));
                }
                control.field->setText(
                    controlValueText(value, control.minimum, control.maximum, control.integer, control.unit));
                if (typed) edited(symbol, value);
            });
            line->addWidget(slider, 1);
            line->addWidget(field);
            control.widget = slider;
            slider->setObjectName(QString::fromStdString(symbol));
            rows->addRow(name, row);
            controls[symbol] = control;
            // The control has to be in the map first, as it is looked up by symbol. A port without
            // a value starts at its minimum, and filling it in emits no edit.
            setControlValue(controls, symbol, port.value("value", control.minimum));
            continue;
        }
        control.widget->setObjectName(QString::fromStdString(symbol));
        rows->addRow(name, control.widget);
        controls[symbol] = control;
        setControlValue(controls, symbol, port.value("value", control.minimum));
    }
    scroll->setWidget(form);
    return scroll;
}

// The view is built once; later calls return without looking at `ports`, and new values come
// through setPortValue.
void AudioUnitEditorWindow::showGenericView(const nlohmann::json& ports) {
    if (generic_) return;
    generic_ = makeGenericView(ports, controls_, false);
    setArea(generic_);
    const QSize wanted = static_cast<QScrollArea*>(generic_)->widget()->sizeHint() + QSize(24, 24);
    // The form scrolls beyond 640 high. A form hinting 300 by 900 becomes 324 by 924 with the
    // allowance and is held to 360 by 640. generic_ is already set, so setPluginSize leaves the
    // container's size alone.
    setPluginSize(QSize(std::max(wanted.width(), 360), std::min(std::max(wanted.height(), 120), 640)));
}

void AudioUnitEditorWindow::showLiveRenderView(const nlohmann::json& ports, const nlohmann::json& values) {
    // An earlier live view goes first, so a second call replaces it with the new ports and values.
    // The window keeps its size, as setPluginSize is not called here.
    hideLiveRenderView();
    if (placeholder_) return;
    live_ = makeGenericView(ports, liveControls_, true);
    live_->setObjectName(QStringLiteral("liveRender"));
    // These values override the ones listed with the ports. Entries that are not numbers are
    // skipped, and symbols without a control are ignored.
    if (values.is_object())
        for (const auto& [symbol, value] : values.items())
            if (value.is_number()) setControlValue(liveControls_, symbol, value.get<float>());
    setArea(live_);
    updateBar();
}

void AudioUnitEditorWindow::hideLiveRenderView() {
    if (!live_) return;
    areaLayout_->removeWidget(live_);
    // Deferred deletion lets a call that came from one of the view's own controls return before
    // that control is destroyed.
    live_->deleteLater();
    live_ = nullptr;
    // The entries hold plain pointers into the view being deleted. Once they are cleared, a late
    // setLiveRenderPortValue finds nothing and does nothing.
    liveControls_.clear();
    if (placeholder_)
        areaLayout_->setCurrentWidget(placeholder_);
    else
        areaLayout_->setCurrentWidget(generic_ ? generic_ : container_);
    updateBar();
}

void AudioUnitEditorWindow::setLiveRenderPortValue(const std::string& symbol, float value) {
    setControlValue(liveControls_, symbol, value);
}

// Disabling the bar widget disables the preset box and both step buttons together. A method that
// changes one of these three conditions has to call this afterwards.
void AudioUnitEditorWindow::updateBar() {
    if (presetBox_) presetBox_->parentWidget()->setEnabled(!readOnly_ && !placeholder_ && !live_);
}

void AudioUnitEditorWindow::setPluginSize(QSize size) {
    pluginSize_ = usablePluginSizeOr(size);
    // The window sizes itself to the plug-in; a minimum as large would push it off a small screen.
    area_->setMinimumSize(QSize(120, 80));
    if (container_ && !generic_) container_->setFixedSize(pluginSize_);
    const int banner = readOnlyBanner_->isVisible() ? readOnlyBanner_->sizeHint().height() : 0;
    // The plug-in's size plus what stands above it: 600 by 400 under a bar 36 high asks for a
    // window of 600 by 436.
    QSize wanted(pluginSize_.width(), pluginSize_.height() + barHeight_ + banner);
    // A plug-in larger than the screen still leaves its window, frame and all, on it.
    if (const QScreen* shown = screen()) {
        const QMargins margins = editorFrameMargins(this, nullptr);
        const QRect room = shown->availableGeometry();
        // resize() sets the size without the frame, so the margins come off the room first: 1040
        // available less a title bar of 32 leaves 1008.
        wanted = wanted.boundedTo(room.size().shrunkBy(margins));
        resize(wanted);
        // A new window that was neither shown nor moved is left alone, because presentEditorWindow
        // still has to choose its place.
        if (isVisible() || testAttribute(Qt::WA_Moved)) keepEditorOnScreen(this, nullptr, false);
        return;
    }
    resize(wanted);
}

// The placeholder is final for this window: nothing here clears placeholder_, and
// showLiveRenderView returns early while it is set.
void AudioUnitEditorWindow::showPlaceholder() {
    if (placeholder_) return;
    placeholder_ = new QLabel(editorText("inserts.error.remoteInvalidated"), area_);
    placeholder_->setWordWrap(true);
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setMargin(24);
    hideLiveRenderView();
    setArea(placeholder_);
    updateBar();
}

void AudioUnitEditorWindow::setRenderReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    readOnlyBanner_->setVisible(readOnly);
    area_->setEnabled(!readOnly);
    // Screen readers meet one read-only text in place of the plug-in's controls.
    area_->setAccessibleName(readOnly ? editorText("inserts.render.readOnly") : QString());
    area_->setAccessibleDescription(readOnly ? editorText("inserts.render.readOnly") : QString());
    updateBar();
    // The window keeps the focus: typed keys reach no plug-in control meanwhile.
    if (readOnly) setFocus();
}

void AudioUnitEditorWindow::setPortValue(const std::string& symbol, float value) {
    setControlValue(controls_, symbol, value);
}

// `current` takes the value exactly as given, while the slider is clamped to its range: 1.5 on a
// port from 0 to 1 puts the slider at its end and the field shows 1.500. A switch is on above 0.5.
void AudioUnitEditorWindow::setControlValue(const GenericControls& controls, const std::string& symbol, float value) {
    const auto found = controls.find(symbol);
    if (found == controls.end()) return;
    const GenericControl& control = found->second;
    *control.current = value;
    const QSignalBlocker blocker(control.widget);
    if (auto* box = qobject_cast<QCheckBox*>(control.widget)) {
        box->setChecked(value > 0.5f);
    } else if (auto* slider = qobject_cast<QSlider*>(control.widget)) {
        const double fraction = std::clamp((double(value) - control.minimum) / (control.maximum - control.minimum), 0.0, 1.0);
        slider->setValue(int(std::lround(fraction * slider->maximum())));
        if (control.field)
            control.field->setText(controlValueText(value, control.minimum, control.maximum, control.integer, control.unit));
    }
}

void AudioUnitEditorWindow::setCurrentPreset(std::optional<int> index) {
    if (!presetBox_) return;
    // An index out of range falls back to the custom row. With three presets the box has four
    // rows, so index 2 selects row 3 and index 3 selects row 0.
    const int row = index && *index >= 0 && *index + 1 < presetBox_->count() ? *index + 1 : 0;
    const QSignalBlocker blocker(presetBox_);
    presetBox_->setCurrentIndex(row);
}

std::optional<int> AudioUnitEditorWindow::currentPreset() const {
    if (!presetBox_ || presetBox_->currentIndex() <= 0) return std::nullopt;
    return presetBox_->currentIndex() - 1;
}

void AudioUnitEditorWindow::closeEvent(QCloseEvent* event) {
    // The host decides: it saves, tears the helper down and then hides us.
    event->ignore();
    Q_EMIT closeRequested();
}

void AudioUnitEditorWindow::keyPressEvent(QKeyEvent* event) {
    // Keys are accepted without being passed on, so none travels further while a render shows. The
    // close shortcut still works, through the same signal as closeEvent.
    if (readOnly_) {
        if (event->matches(QKeySequence::Close)) Q_EMIT closeRequested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tarvello
