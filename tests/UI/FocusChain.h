#pragma once

#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QMessageBox;

namespace tarvello::testing {

// One stop of a window's Tab order: the widget that took the focus, where it
// stands on the screen and what a screen reader names it.
struct FocusStop {
    QPointer<QWidget> widget;
    QRect rect;
    QString name;
    std::string describe() const;
};

// The window's Tab order as the keyboard walks it: from the first stop, Tab
// after Tab, until the focus comes back to where it began (or leaves the
// window, or 300 stops). A stop where no widget holds the focus is one with
// no widget.
std::vector<FocusStop> walkTabOrder(QWidget* window);

// What of the order a reader of the layout would not expect, one line each:
// a stop that lies wholly above the one before it, or beside it on its left
// in the same row (top to bottom, left to right, a column at the right after
// the one on its left); a stop without a name; a Tab that leaves no widget
// focused; a Tab a control took that tells no new name.
std::vector<std::string> tabOrderFaults(const std::vector<FocusStop>& stops);

// A stop as a screen reader is told it: where it stands, its name, and how to
// tell it in a fault.
struct ReadStop {
    QRect rect;
    QString name;
    std::string said;
};

// The same reading of the layout over stops a screen reader was told.
std::vector<std::string> readingOrderFaults(const std::vector<ReadStop>& stops);

// The window's visible, enabled widgets that take the focus by Tab and that
// the walk never reached.
std::vector<std::string> unreachedByTab(QWidget* window, const std::vector<FocusStop>& stops);

// What of a question's keyboard stops a screen reader could not tell, one line
// each: the focus it opens with elsewhere than on its default button (a panel
// without a name, say), a stop without a name. Leaves the focus on the default
// button.
std::vector<std::string> questionFocusFaults(QMessageBox* box);

}  // namespace tarvello::testing
