/*
 * Supplies the shared base of the settings pages: typed reads from the defaults store, factories
 * for labels, switches, rows and groups, and the upkeep of values and colours. Pages register
 * refresh steps as they are built; a store change or certain widget events run them all again,
 * then reapply the colours. User changes go the other way, from a switch's signal into the store,
 * whose observer then brings about the next refresh. Refresh steps must therefore set controls
 * without emitting signals, or loading a value would write it again.
 */
#include "Tarvello/App/Preferences/PreferencePane.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

namespace {

// The tone is kept on the label as a dynamic property, so its colour can be worked out again when
// the appearance changes.
constexpr const char* toneProperty = "tarvello.tone";

const PaletteColor& toneColor(TextTone tone) {
    switch (tone) {
        case TextTone::dimmed:
            return DesignSystem::tertiaryInk();
        case TextTone::secondary:
            return DesignSystem::secondaryInk();
        case TextTone::copper:
            return Palette::cautionBadgeInk();
        case TextTone::primary:
            break;
    }
    return DesignSystem::ink();
}

// The controls' colours for one appearance, so a dark pane has dark fields.
QPalette panePalette(QPalette palette, Appearance appearance) {
    const bool dark = appearance == Appearance::dark;
    const QColor ink = DesignSystem::ink().resolved(appearance);
    palette.setColor(QPalette::Window, DesignSystem::surface().resolved(appearance));
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::Base, dark ? QColor(0x27, 0x2C, 0x3B) : QColor(Qt::white));
    palette.setColor(QPalette::AlternateBase, dark ? QColor(0x2C, 0x31, 0x42) : QColor(0xF4, 0xF6, 0xFB));
    palette.setColor(QPalette::Button, dark ? QColor(0x30, 0x37, 0x4A) : QColor(0xF3, 0xF5, 0xFA));
    palette.setColor(QPalette::Light, dark ? QColor(0x3C, 0x44, 0x5A) : QColor(Qt::white));
    palette.setColor(QPalette::Midlight, dark ? QColor(0x35, 0x3C, 0x50) : QColor(0xE4, 0xE8, 0xF2));
    palette.setColor(QPalette::Mid, dark ? QColor(0x22, 0x27, 0x35) : QColor(0xB8, 0xBF, 0xD0));
    palette.setColor(QPalette::Dark, dark ? QColor(0x18, 0x1B, 0x25) : QColor(0x9A, 0xA2, 0xB6));
    palette.setColor(QPalette::Shadow, dark ? QColor(0x0C, 0x0E, 0x14) : QColor(0x76, 0x7C, 0x8C));
    palette.setColor(QPalette::Highlight, DesignSystem::accent().resolved(appearance));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, DesignSystem::tertiaryInk().resolved(appearance));
    palette.setColor(QPalette::ToolTipBase, dark ? QColor(0x30, 0x37, 0x4A) : QColor(0xFF, 0xFD, 0xF5));
    palette.setColor(QPalette::ToolTipText, ink);
    // Setting a role without a group covers the disabled group too, so these dimmed colours must
    // come after the general ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, DesignSystem::tertiaryInk().resolved(appearance));
    return palette;
}

}  // namespace

PreferencePane::PreferencePane(PreferencesEnvironment environment, QWidget* parent)
    : SettingsTabLayout(parent), environment_(std::move(environment)) {
    // The readers below use the store without a check, so it is settled before anything else.
    if (!environment_.defaults) environment_.defaults = Defaults::standard();
    QPointer<PreferencePane> self(this);
    observation_ = environment_.defaults->observe([self, queued = refreshQueued_](const std::string&) {
        // Writes from other threads reach the pane on its own, once for a burst.
        if (QThread::currentThread() != QCoreApplication::instance()->thread() && queued->exchange(true)) return;
        // The flag is cleared before the refresh, so a write arriving during it can queue another
        // one instead of being lost. Of three quick writes on a worker thread, the first finds
        // false and queues, and the other two find true and return if the refresh hasn't started.
        AsyncBridge::whileStanding(self, [queued](PreferencePane& pane) {
            queued->store(false);
            pane.refresh();
        });
    });
}

// Ends the observation while the pane's other members still exist.
PreferencePane::~PreferencePane() { observation_.reset(); }

// A missing value and one that can't be read as a boolean both give the fallback.
bool PreferencePane::readBool(std::string_view key, bool fallback) const {
    const auto value = environment_.defaults->object(key);
    if (!value) return fallback;
    return value->asBoolean().value_or(fallback);
}

std::int64_t PreferencePane::readInt(std::string_view key, std::int64_t fallback) const {
    const auto value = environment_.defaults->object(key);
    if (!value) return fallback;
    // Numbers stored as text are accepted if the whole trimmed text is an integer: " 42 " gives
    // 42, while "4.5" gives the fallback.
    if (const auto* text = value->get<std::string>()) {
        bool ok = false;
        const qlonglong parsed = QString::fromStdString(*text).trimmed().toLongLong(&ok);
        return ok ? parsed : fallback;
    }
    return value->asInteger().value_or(fallback);
}

double PreferencePane::readDouble(std::string_view key, double fallback) const {
    const auto value = environment_.defaults->object(key);
    if (!value) return fallback;
    if (const auto* number = value->get<double>()) return *number;
    if (const auto* whole = value->get<std::int64_t>()) return static_cast<double>(*whole);
    if (const auto* text = value->get<std::string>()) {
        bool ok = false;
        // A decimal comma is read as a point, so "1,5" gives 1.5. Grouped digits fail: "1.000,5"
        // becomes "1.000.5" and gives the fallback.
        const double parsed = QString::fromStdString(*text).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        return ok ? parsed : fallback;
    }
    return fallback;
}

std::string PreferencePane::readString(std::string_view key, const std::string& fallback) const {
    const auto value = environment_.defaults->object(key);
    if (!value) return fallback;
    if (const auto* text = value->get<std::string>()) return *text;
    return fallback;
}

QString PreferencePane::text(std::string_view key) { return QString::fromStdString(localized(key)); }

void PreferencePane::setTone(QLabel* label, TextTone tone) {
    if (!label) return;
    // Recorded before colouring, as applyColors later rebuilds the colour from this property
    // alone.
    label->setProperty(toneProperty, static_cast<int>(tone));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, resolve(toneColor(tone), label));
    label->setPalette(palette);
}

// Runs the step at once, so whatever it touches must be ready on registration. Later refreshes
// repeat the steps in the order they were added.
void PreferencePane::onRefresh(std::function<void()> step) {
    step();
    refreshSteps_.push_back(std::move(step));
}

void PreferencePane::refresh() {
    for (const auto& step : refreshSteps_) step();
    // Colours come last, so they cover labels and tones that the steps have just changed.
    applyColors();
}

// A label's own text colour overrides the one inherited from the pane, so toned labels have to be
// recoloured one by one. Section titles and footnotes without a tone become secondary here and
// carry that tone from then on; other untoned labels follow the pane's palette.
void PreferencePane::applyColors() {
    setPalette(panePalette(palette(), appearanceFor(this)));
    for (QLabel* shown : findChildren<QLabel*>()) {
        const QVariant tone = shown->property(toneProperty);
        if (tone.isValid()) {
            setTone(shown, static_cast<TextTone>(tone.toInt()));
        } else if (dynamic_cast<SettingsSectionTitle*>(shown) || dynamic_cast<SettingsFootnote*>(shown)) {
            setTone(shown, TextTone::secondary);
        }
    }
}

bool PreferencePane::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Polish:
        case QEvent::Show:
        case QEvent::ParentChange:
        case QEvent::DynamicPropertyChange:
        case QEvent::WindowActivate:
            // Refreshing sets the pane's palette, which sends a palette change event; that type
            // isn't listed here, so the refresh doesn't trigger itself.
            refresh();
            break;
        default:
            break;
    }
    return SettingsTabLayout::event(event);
}

QLabel* PreferencePane::plainLabel(const QString& shown, TextTone tone) {
    auto* made = new QLabel(shown);
    // Without this, text that looks like markup would be rendered as rich text.
    made->setTextFormat(Qt::PlainText);
    setTone(made, tone);
    return made;
}

QCheckBox* PreferencePane::boundSwitch(std::string_view labelKey, std::string key, bool fallback,
                                       std::function<void(bool)> afterChange, std::function<bool(bool)> mayChange) {
    auto* toggle = new QCheckBox;
    toggle->setAccessibleName(text(labelKey));
    toggle->setObjectName(QString::fromStdString(key));
    // Registered before the signal is connected, and silent in any case, so showing the stored
    // value never counts as a change by the user.
    onRefresh([this, toggle, key, fallback] {
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(readBool(key, fallback));
    });
    connect(toggle, &QCheckBox::toggled, this, [this, toggle, key, afterChange, mayChange](bool on) {
        // A refused change is undone with signals blocked, otherwise the return toggle would run
        // this handler again. Neither the store nor afterChange hears of it.
        if (mayChange && !mayChange(on)) {
            const QSignalBlocker quiet(toggle);
            toggle->setChecked(!on);
            return;
        }
        defaults().set(key, on);
        // Called after the write, so the callback already finds the new value in the store.
        if (afterChange) afterChange(on);
    });
    return toggle;
}

SettingsRow* PreferencePane::row(QWidget* leading, std::initializer_list<QWidget*> trailing) {
    auto* made = new SettingsRow;
    // The leading widget takes the spare width; without one, the stretch below does, which keeps
    // the controls at the trailing end.
    if (leading) made->content()->addWidget(leading, 1);
    made->content()->addSpacing(8);
    if (!leading) made->content()->addStretch(1);
    for (QWidget* control : trailing) made->content()->addWidget(control, 0, Qt::AlignVCenter);
    return made;
}

SettingsRow* PreferencePane::switchRow(std::string_view labelKey, std::string key, bool fallback,
                                       std::function<void(bool)> afterChange, QLabel** labelOut,
                                       QCheckBox** switchOut, std::function<bool(bool)> mayChange) {
    QLabel* shown = label(labelKey);
    QCheckBox* toggle = boundSwitch(labelKey, std::move(key), fallback, std::move(afterChange), std::move(mayChange));
    if (labelOut) *labelOut = shown;
    if (switchOut) *switchOut = toggle;
    return row(shown, {toggle});
}

void PreferencePane::dependsOn(QLabel* shown, std::initializer_list<QWidget*> controls, std::function<bool()> condition) {
    // Copied because an initializer list doesn't own its elements, and the step outlives this
    // call. The label and controls must last as long as the pane refreshes.
    std::vector<QWidget*> list(controls);
    onRefresh([shown, list, condition] {
        const bool on = condition();
        for (QWidget* control : list) control->setEnabled(on);
        setTone(shown, on ? TextTone::primary : TextTone::dimmed);
    });
}

SettingsGroup* PreferencePane::group(std::initializer_list<SettingsRow*> rows, std::string_view helpKey, bool magicAura) {
    auto* made = new SettingsGroup(magicAura);
    for (SettingsRow* each : rows) made->addRow(each);
    // The help text serves as both tooltip and accessible description; an empty key leaves both
    // unset.
    if (!helpKey.empty()) {
        made->setToolTip(text(helpKey));
        made->setAccessibleDescription(text(helpKey));
    }
    return made;
}

}  // namespace tarvello
