#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/NameShift/NameShiftToken.h"

class QMenu;
class QToolButton;
class QWidget;

namespace tarvello {

// Membership of the tokens that can give a value for the current items.
using NameShiftTokenSet = std::set<NameShiftToken::Case>;

namespace NameShiftTokenMenus {

// "{" + pattern word + "}".
std::string patternText(NameShiftToken token);
// A rule text with the token added before it (prefix) or after it; nothing else is added.
std::string withToken(std::string_view current, NameShiftToken token, bool atStart);
// Title and braced text, as a menu entry shows a token.
QString entryLabel(NameShiftToken token);

// The add-token menu beside the pattern, in its order.
struct AddEntry {
    const char* titleKey;
    std::string text;
    // Enabled only while this token is available; none: always enabled.
    std::optional<NameShiftToken> needs;
};
const std::vector<AddEntry>& addEntries();

// The tokens a rule-text menu lists before its time submenu, in declaration order.
std::vector<NameShiftToken> fieldMenuTokens();
// The time submenu: the plain clock tokens, then (after a separator) the rounded ones.
std::vector<NameShiftToken> timeMenuTokens(bool rounded);

// The menu of a rule text: entries of tokens outside `available` are shown disabled.
QMenu* fieldMenu(QWidget* parent, const NameShiftTokenSet& available, std::function<void(NameShiftToken)> chosen);
QMenu* addMenu(QWidget* parent, const NameShiftTokenSet& available, std::function<void(const std::string&)> chosen);

enum class Glyph { plus, braces };
// The 22-point square button that opens a token menu.
QToolButton* menuButton(QWidget* parent, Glyph glyph);

// The braces button of a rule text: its menu adds the chosen token to what
// `read` gives and hands the result to `write`.
QToolButton* insertButton(QWidget* parent, const char* fieldTitleKey, const NameShiftTokenSet& available, bool atStart,
                          std::function<std::string()> read, std::function<void(const std::string&)> write);
// The remove field's stand-in for that button: hidden but keeping its space so
// the fields line up, out of the focus chain and the accessibility tree, every
// entry disabled and its writes going nowhere.
QToolButton* placeholderButton(QWidget* parent, const char* fieldTitleKey);

}  // namespace NameShiftTokenMenus
}  // namespace tarvello
