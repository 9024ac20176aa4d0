/*
 * Builds the form that edits one chip of a pattern. The constructor looks at the piece it is given
 * and adds the controls that fit its kind; from then on each change makes a whole new piece and
 * hands it to update_, and the remove button hands over an empty optional. Numbering and clock
 * times have two settings each, so their halves are kept in members and joined again by
 * applyNumbering and applyTime. Controls get their first state before their signals are connected,
 * so building the form reports no edit.
 */
#include "Tarvello/App/NameShift/NameShiftTokenSettings.h"
#include "Tarvello/App/Primitives/NamedPopUp.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftChipTitle.h"
#include "Tarvello/NameShift/NameShiftContext.h"

namespace tarvello {

namespace {

QString format(const char* key, const std::string& argument) {
    return QString::fromStdString(localizedFormat(key, {argument}));
}

QLabel* heading(const char* key) {
    auto* label = new QLabel(uiText(key));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel* help(const QString& content, const char* name) {
    auto* label = new QLabel(content);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// One length serves all three titles, so the options differ in their format and in nothing else.
constexpr double exampleSeconds = 29.96;

QString lengthOptionTitle(NameShiftToken token) {
    switch (token.kind()) {
    case NameShiftToken::lengthTimecode:
        return format("nameShift.length.timecode",
                      NameShiftToken::lengthTimecodeText(exampleSeconds, std::nullopt, NameShiftContext::sample()));
    case NameShiftToken::lengthSeconds:
        return format("nameShift.length.seconds", NameShiftToken::lengthSecondsText(exampleSeconds));
    default: return format("nameShift.length.exact", NameShiftToken::lengthText(exampleSeconds));
    }
}

// The label is the token's own output for the sample context. Rounding is taken off before the
// comparison, so the plain time style keeps its special wording whether or not rounding is on; the
// other styles show the bare clock text.
QString timeOptionTitle(NameShiftToken token) {
    NameShiftContext context = NameShiftContext::sample();
    const std::string clock =
        NameShiftToken::timeText(context, token, NameShiftContext::localeUses12HourClock()).value_or("");
    if (token.withRounding(false) == NameShiftToken(NameShiftToken::time)) return format("nameShift.time.local", clock);
    return QString::fromStdString(clock);
}

// The name is derived from the token's raw value, and the timecode help below finds its button by
// it, so both must go through this function.
QString optionName(NameShiftToken token) {
    return QStringLiteral("nameShift.token.option.") + QString::fromUtf8(token.rawValue().data(), token.rawValue().size());
}

}  // namespace

// The handlers capture this and read update_ when they run, not when they are connected. That is
// why setUpdate can replace the callback after the form has been built.
NameShiftTokenSettingsView::NameShiftTokenSettingsView(const NameShiftEngine::Piece& piece,
                                                       std::chrono::system_clock::time_point date, Update update,
                                                       QWidget* parent)
    : QFrame(parent), layout_(new QVBoxLayout(this)), date_(date), update_(std::move(update)) {
    setObjectName("nameShift.tokenSettings");
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(260);
    layout_->setContentsMargins(16, 16, 16, 16);
    layout_->setSpacing(12);
    using Case = NameShiftEngine::Piece::Case;
    if (piece.kind == Case::numbering) {
        addNumbering(piece.numbering);
    } else if (piece.kind == Case::token) {
        const NameShiftToken token = piece.token;
        if (token == NameShiftToken::date || token == NameShiftToken::dateISO || token == NameShiftToken::dateDots) {
            addChoices("nameShift.token.dateToday", {NameShiftToken::date, NameShiftToken::dateISO, NameShiftToken::dateDots},
                       token, [this](NameShiftToken option) {
                           return QString::fromStdString(nameShiftChipTitle(NameShiftEngine::Piece::ofToken(option), date_));
                       });
        } else if (token.isLength()) {
            addChoices("nameShift.token.length",
                       {NameShiftToken::length, NameShiftToken::lengthSeconds, NameShiftToken::lengthTimecode}, token,
                       lengthOptionTitle);
            auto* timecodeHelp = help(uiText("nameShift.token.lengthTimecode.help"), "nameShift.token.lengthTimecode.help");
            layout_->addWidget(timecodeHelp);
            // Finds the group that addChoices has just made. The branches exclude each other, so
            // it is the one group in this form.
            auto* group = findChild<QButtonGroup*>();
            const auto showHelp = [timecodeHelp, group] {
                timecodeHelp->setVisible(group->checkedButton() &&
                                         group->checkedButton()->objectName() == optionName(NameShiftToken::lengthTimecode));
            };
            connect(group, &QButtonGroup::buttonToggled, this, showHelp);
            // The checked button was set before the group was connected, so the first state of the
            // help has to be worked out by hand.
            showHelp();
        } else if (token.isTimeOfDay()) {
            addClock(token);
        } else if (token == NameShiftToken::channels) {
            layout_->addWidget(heading("nameShift.token.channels"));
            layout_->addWidget(help(uiText("nameShift.token.channels.help"), "nameShift.token.channels.help"));
        }
    }
    auto* remove = new QPushButton(uiText("nameShift.token.remove"));
    remove->setObjectName("nameShift.token.remove");
    connect(remove, &QPushButton::clicked, this, [this] { update_(std::nullopt); });
    layout_->addWidget(remove, 0, Qt::AlignLeading);
}

// start_ and width_ keep the values they came with, even where the controls cannot show them. A
// start of 2000000 appears as 999999, but choosing another width still writes 2000000 until the
// start itself is edited.
void NameShiftTokenSettingsView::addNumbering(const NameShiftNumbering& numbering) {
    start_ = numbering.start;
    width_ = numbering.width;
    layout_->addWidget(heading("nameShift.token.numbering"));
    auto* grid = new QFormLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(12);
    auto* start = new QSpinBox;
    start->setObjectName("nameShift.numbering.start");
    // Negative starts cannot be entered: they would be written as 0 anyway.
    start->setRange(0, 999999);
    start->setAlignment(Qt::AlignTrailing);
    start->setValue(static_cast<int>(std::clamp<std::int64_t>(start_, 0, 999999)));
    auto* widths = new NamedPopUp;
    widths->setObjectName("nameShift.numbering.display");
    for (int width = 1; width <= 3; ++width) {
        std::string example = NameShiftNumbering{1, width}.exampleText();
        // Cuts the trailing space and ellipsis off the example. The length is counted in bytes, 1
        // + 3 in UTF-8, and the text must really end that way, since nothing checks it.
        example.erase(example.size() - std::string_view(" \u2026").size());
        widths->addItem(QString::fromStdString(example), width);
    }
    // A width the menu does not offer stays unselected and is kept as it is.
    widths->setCurrentIndex(widths->findData(width_));
    grid->addRow(uiText("nameShift.numbering.start"), start);
    grid->addRow(uiText("nameShift.numbering.display"), widths);
    layout_->addLayout(grid);
    connect(start, &QSpinBox::valueChanged, this, [this](int value) {
        start_ = value;
        applyNumbering();
    });
    // activated comes from a choice by the user, not from setCurrentIndex, so an unselected width
    // is not overwritten by merely showing the form.
    connect(widths, &QComboBox::activated, this, [this, widths](int index) {
        width_ = widths->itemData(index).toInt();
        applyNumbering();
    });
}

// Limits both values just before they leave the form: a start of -5 with a width of 0 is written
// as 0 and 1, while a width of 5 passes unchanged.
void NameShiftTokenSettingsView::applyNumbering() {
    update_(NameShiftEngine::Piece::ofNumbering({std::max<std::int64_t>(start_, 0), std::max(width_, 1)}));
}

void NameShiftTokenSettingsView::addChoices(const char* headingKey, const std::vector<NameShiftToken>& options,
                                            NameShiftToken current,
                                            const std::function<QString(NameShiftToken)>& title) {
    layout_->addWidget(heading(headingKey));
    auto* group = new QButtonGroup(this);
    for (const auto option : options) {
        auto* button = new QRadioButton(title(option));
        button->setObjectName(optionName(option));
        button->setChecked(option == current);
        group->addButton(button);
        layout_->addWidget(button);
        // A change of choice toggles two buttons, the old one off and the new one on. Acting on
        // the second alone gives one update for each choice.
        connect(button, &QRadioButton::toggled, this, [this, option](bool on) {
            if (on) update_(NameShiftEngine::Piece::ofToken(option));
        });
    }
}

// Splits the token into a style and a rounding flag, so that either can change without losing the
// other; applyTime joins them again.
void NameShiftTokenSettingsView::addClock(NameShiftToken current) {
    timeStyle_ = current.withRounding(false).value_or(NameShiftToken::time);
    timeRounded_ = current.isRoundedTime();
    layout_->addWidget(heading("nameShift.token.time"));
    auto* group = new QButtonGroup(this);
    for (const auto option : {NameShiftToken::time, NameShiftToken::timeCompact, NameShiftToken::timeDash,
                              NameShiftToken::timeDots, NameShiftToken::timeSeconds}) {
        auto* button = new QRadioButton;
        button->setObjectName(optionName(option));
        button->setChecked(option == timeStyle_.kind());
        group->addButton(button);
        layout_->addWidget(button);
        timeOptions_.emplace_back(option, button);
        connect(button, &QRadioButton::toggled, this, [this, option](bool on) {
            if (!on) return;
            timeStyle_ = option;
            applyTime();
        });
    }
    roundToFive_ = new QCheckBox(uiText("nameShift.time.roundToFive"));
    roundToFive_->setObjectName("nameShift.time.roundToFive");
    roundToFive_->setChecked(timeRounded_);
    layout_->addWidget(roundToFive_);
    connect(roundToFive_, &QCheckBox::toggled, this, [this](bool on) {
        timeRounded_ = on;
        applyTime();
    });
    // Rewrites the titles to match the rounding, an option without a rounded form keeping its
    // plain one. The seconds style disables the checkbox but leaves timeRounded_ alone, so going
    // back to another style brings the rounding back.
    const auto relabel = [this] {
        for (const auto& [option, button] : timeOptions_)
            button->setText(timeOptionTitle(timeRounded_ ? option.withRounding(true).value_or(option) : option));
        roundToFive_->setEnabled(timeStyle_ != NameShiftToken::timeSeconds);
    };
    relabel();
    // Connected after the handler that stores timeRounded_: Qt runs slots in the order of
    // connection, so the labels are made from the new value.
    connect(roundToFive_, &QCheckBox::toggled, this, relabel);
    connect(group, &QButtonGroup::buttonToggled, this, relabel);
}

// The seconds style is written unrounded even while timeRounded_ is set. With the flag on,
// timeDash gives its rounded variant and timeSeconds gives itself.
void NameShiftTokenSettingsView::applyTime() {
    const bool rounded = timeRounded_ && timeStyle_ != NameShiftToken::timeSeconds;
    update_(NameShiftEngine::Piece::ofToken(timeStyle_.withRounding(rounded).value_or(timeStyle_)));
}

}  // namespace tarvello
