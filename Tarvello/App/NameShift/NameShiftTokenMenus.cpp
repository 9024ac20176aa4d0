/*
 * Builds the menus and small buttons that put tokens into naming fields. Tokens become braced text
 * and menu entries, and a chosen entry is handed to the caller's callback, which does the
 * inserting. Which entries are enabled is settled when a menu is built, so a change in the
 * available tokens needs a new menu. Menus and buttons belong to the parent they are given.
 */
#include "Tarvello/App/NameShift/NameShiftTokenMenus.h"

#include <QMenu>
#include <QToolButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"

namespace tarvello::NameShiftTokenMenus {

std::string patternText(NameShiftToken token) { return "{" + std::string(token.rawValue()) + "}"; }

// Joins without any space or separator. For a token whose raw value is "length" and the text
// "take", the result is "{length}take" at the start and "take{length}" at the end.
std::string withToken(std::string_view current, NameShiftToken token, bool atStart) {
    const std::string braced = patternText(token);
    return atStart ? braced + std::string(current) : std::string(current) + braced;
}

// A clock token's title is asked for without a time, so its example shows the moment the menu was
// built and does not move on while the menu exists.
QString entryLabel(NameShiftToken token) {
    return QString::fromStdString(NameShiftTexts::tokenTitle(token)) + QStringLiteral("  ") + QString::fromStdString(patternText(token));
}

// Built once, at the first call. It holds keys rather than translated titles, which addMenu looks
// up each time. An entry without a needed token is enabled whatever is available.
const std::vector<AddEntry>& addEntries() {
    static const std::vector<AddEntry> entries{
        {"nameShift.token.numbering", NameShiftNumbering{1, 2}.patternText(), std::nullopt},
        {"nameShift.token.dateToday", "{date}", std::nullopt},
        {"nameShift.token.time", "{time}", std::nullopt},
        {"nameShift.token.length", "{length}", NameShiftToken::length},
        {"nameShift.token.channels", "{channels}", NameShiftToken::channels},
    };
    return entries;
}

// Keeps the order of allCases. Clock tokens are left out because fieldMenu gathers them in a
// submenu.
std::vector<NameShiftToken> fieldMenuTokens() {
    std::vector<NameShiftToken> tokens;
    for (const auto token : NameShiftToken::allCases())
        if (token != NameShiftToken::numbering && !token.isTimeOfDay()) tokens.push_back(token);
    return tokens;
}

// The form with seconds has no rounded counterpart, so the rounded list is one shorter.
std::vector<NameShiftToken> timeMenuTokens(bool rounded) {
    if (rounded)
        return {NameShiftToken::timeRounded, NameShiftToken::timeCompactRounded, NameShiftToken::timeDashRounded,
                NameShiftToken::timeDotsRounded};
    return {NameShiftToken::time, NameShiftToken::timeCompact, NameShiftToken::timeDash, NameShiftToken::timeDots,
            NameShiftToken::timeSeconds};
}

namespace {

// The object name comes from the raw value and not from the label, so it stays the same in every
// language.
void addTokenAction(QMenu* menu, NameShiftToken token, const NameShiftTokenSet& available,
                    const std::function<void(NameShiftToken)>& chosen) {
    QAction* action = menu->addAction(entryLabel(token));
    action->setObjectName(QString::fromStdString("nameShift.token." + std::string(token.rawValue())));
    action->setEnabled(available.contains(token.kind()));
    // Callback and token are copied, as the click comes long after this function has returned. The
    // menu is the connection's context, so the connection ends with it; an empty callback makes
    // the entry do nothing.
    QObject::connect(action, &QAction::triggered, menu, [chosen, token] {
        if (chosen) chosen(token);
    });
}

}  // namespace

// The clock tokens sit in a submenu, exact forms above the separator and rounded ones below. The
// submenu is owned by the menu and goes with it.
QMenu* fieldMenu(QWidget* parent, const NameShiftTokenSet& available, std::function<void(NameShiftToken)> chosen) {
    auto* menu = new QMenu(parent);
    for (const auto token : fieldMenuTokens()) addTokenAction(menu, token, available, chosen);
    QMenu* time = menu->addMenu(QString::fromStdString(localized("nameShift.token.time")));
    for (const auto token : timeMenuTokens(false)) addTokenAction(time, token, available, chosen);
    time->addSeparator();
    for (const auto token : timeMenuTokens(true)) addTokenAction(time, token, available, chosen);
    return menu;
}

// Unlike fieldMenu this hands over finished pattern text, so an entry can stand for more than a
// bare token, as the numbering one does.
QMenu* addMenu(QWidget* parent, const NameShiftTokenSet& available, std::function<void(const std::string&)> chosen) {
    auto* menu = new QMenu(parent);
    for (const auto& entry : addEntries()) {
        QAction* action = menu->addAction(QString::fromStdString(localized(entry.titleKey)));
        action->setObjectName(QString::fromUtf8(entry.titleKey));
        action->setEnabled(!entry.needs || available.contains(entry.needs->kind()));
        const std::string text = entry.text;
        QObject::connect(action, &QAction::triggered, menu, [chosen, text] {
            if (chosen) chosen(text);
        });
    }
    return menu;
}

// A click opens the menu at once. The style sheet removes Qt's menu arrow, which would otherwise
// crowd the glyph in the 22 pixel square.
QToolButton* menuButton(QWidget* parent, Glyph glyph) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setFixedSize(22, 22);
    QFont font = button->font();
    font.setPointSizeF(12);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    button->setText(glyph == Glyph::plus ? QStringLiteral("+") : QStringLiteral("{ }"));
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    return button;
}

// The field is reached only through the two callbacks, and both must be set for a choice to have
// an effect. The token goes to the start or the end of the text, not to the caret.
QToolButton* insertButton(QWidget* parent, const char* fieldTitleKey, const NameShiftTokenSet& available, bool atStart,
                          std::function<std::string()> read, std::function<void(const std::string&)> write) {
    QToolButton* button = menuButton(parent, Glyph::braces);
    button->setToolTip(QString::fromStdString(localized("nameShift.token.insert")));
    button->setAccessibleName(
        QString::fromStdString(localizedFormat("nameShift.token.insertInto", {localized(fieldTitleKey)})));
    button->setObjectName(QString::fromStdString(std::string(fieldTitleKey) + ".tokens"));
    // The text is read at the moment of the choice, so edits made since the button was built are
    // kept. The menu is a child of the button because setMenu does not take ownership.
    button->setMenu(fieldMenu(button, available, [read, write, atStart](NameShiftToken token) {
        if (read && write) write(withToken(read(), token, atStart));
    }));
    return button;
}

QToolButton* placeholderButton(QWidget* parent, const char* fieldTitleKey) {
    QToolButton* button = insertButton(parent, fieldTitleKey, {}, false, [] { return std::string(); }, {});
    button->setFocusPolicy(Qt::NoFocus);
    button->setEnabled(false);
    QSizePolicy policy = button->sizePolicy();
    // Without this a layout would give the hidden button's space away.
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
    button->hide();
    return button;
}

}  // namespace tarvello::NameShiftTokenMenus
