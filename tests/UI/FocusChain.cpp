#include "UI/FocusChain.h"

#include <algorithm>
#include <optional>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "support/QtTestApplication.h"

namespace tarvello::testing {
namespace {

QString accessibleNameOf(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    if (!face) return {};
    // A focused row or cell of a view speaks for the view.
    if (QAccessibleInterface* focused = face->focusChild(); focused && !focused->text(QAccessible::Name).isEmpty())
        return focused->text(QAccessible::Name);
    return face->text(QAccessible::Name);
}

QRect screenRect(QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

bool takesTab(QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isVisible() && widget->isEnabled() &&
           !widget->focusProxy() && widget->width() > 0 && widget->height() > 0;
}

}  // namespace

std::string FocusStop::describe() const {
    if (!widget) return "(no widget)";
    // The nearest named ancestor tells where an anonymous stop lies.
    std::string within;
    for (QWidget* up = widget->parentWidget(); up && within.empty(); up = up->parentWidget())
        if (!up->objectName().isEmpty()) within = " in " + up->objectName().toStdString();
    return widget->metaObject()->className() + std::string(" ") + widget->objectName().toStdString() + within + " \"" +
           name.toStdString() + "\" at " + std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " +
           std::to_string(rect.width()) + "x" + std::to_string(rect.height());
}

std::vector<FocusStop> walkTabOrder(QWidget* window) {
    std::vector<FocusStop> stops;
    window->activateWindow();
    QApplication::processEvents();
    // From the window's first stop, where Tab begins in a window that holds no focus.
    QWidget* start = window->nextInFocusChain();
    while (start && start != window && !takesTab(start)) start = start->nextInFocusChain();
    if (!start || start == window) return {FocusStop{}};
    start->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QWidget* at = start;
    for (int i = 0; i < 300; ++i) {
        stops.push_back({at, screenRect(at), accessibleNameOf(at)});
        QTest::keyClick(at, Qt::Key_Tab);
        QApplication::processEvents();
        QWidget* next = QApplication::focusWidget();
        if (!next || next->window() != window) {
            stops.push_back(FocusStop{});
            break;
        }
        if (next == start) break;
        at = next;
    }
    return stops;
}

namespace {

// A stop that lies wholly above the one before it, or on its left in the same
// row. A stop above, but beside and right of everything read so far that
// reaches down past its top, begins the next column (a panel at the right).
std::optional<std::string> outOfReadingOrder(const std::vector<QRect>& before, const QRect& b) {
    const QRect& a = before.back();
    const bool newColumn = std::all_of(before.begin(), before.end(),
                                       [&](const QRect& read) { return read.bottom() < b.top() || read.right() < b.left(); });
    const bool above = b.bottom() < a.top() && !newColumn;
    const bool sameRow = b.top() <= a.bottom() && a.top() <= b.bottom();
    // A stop inside the one before it (a row of a list, a field of a group) reads on from there.
    const bool inside = a.contains(b) || b.contains(a);
    const bool leftInRow = sameRow && !inside && b.right() < a.left() && std::abs(b.top() - a.top()) < 8;
    if (above) return "above the stop before it: ";
    if (leftInRow) return "left of the stop before it: ";
    return std::nullopt;
}

}  // namespace

std::vector<std::string> tabOrderFaults(const std::vector<FocusStop>& stops) {
    std::vector<std::string> faults;
    std::vector<QRect> read;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const FocusStop& stop = stops[i];
        if (!stop.widget) {
            faults.push_back("a Tab left no widget focused after " + (i ? stops[i - 1].describe() : std::string("the start")));
            continue;
        }
        if (stop.name.trimmed().isEmpty()) faults.push_back("no name: " + stop.describe());
        // A Tab the control kept without a new name tells a screen reader nothing.
        if (i > 0 && stops[i - 1].widget == stop.widget && stops[i - 1].name == stop.name)
            faults.push_back("a Tab told nothing: " + stop.describe());
        if (i > 0 && stops[i - 1].widget)
            if (const auto fault = outOfReadingOrder(read, stop.rect))
                faults.push_back(*fault + stop.describe() + " after " + stops[i - 1].describe());
        read.push_back(stop.rect);
    }
    return faults;
}

std::vector<std::string> readingOrderFaults(const std::vector<ReadStop>& stops) {
    std::vector<std::string> faults;
    std::vector<QRect> read;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        if (stops[i].name.trimmed().isEmpty()) faults.push_back("no name: " + stops[i].said);
        if (i > 0)
            if (const auto fault = outOfReadingOrder(read, stops[i].rect))
                faults.push_back(*fault + stops[i].said + " after " + stops[i - 1].said);
        read.push_back(stops[i].rect);
    }
    return faults;
}

std::vector<std::string> unreachedByTab(QWidget* window, const std::vector<FocusStop>& stops) {
    std::vector<std::string> unreached;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!takesTab(widget)) continue;
        const bool reached = std::any_of(stops.begin(), stops.end(), [&](const FocusStop& stop) { return stop.widget == widget; });
        if (!reached) unreached.push_back(FocusStop{widget, screenRect(widget), accessibleNameOf(widget)}.describe());
    }
    return unreached;
}

std::vector<std::string> questionFocusFaults(QMessageBox* box) {
    std::vector<std::string> faults;
    using namespace std::chrono_literals;
    spinUntil([&] { return box->isVisible() && box->focusWidget() != nullptr; }, 5s);
    QWidget* first = box->focusWidget();
    if (first != box->defaultButton())
        faults.push_back("opens with the focus on " +
                         (first ? FocusStop{first, screenRect(first), accessibleNameOf(first)}.describe() : "nothing"));
    // A screen reader hears every element that reads as focused.
    for (QWidget* widget : box->findChildren<QWidget*>()) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        if (widget != first && face && face->state().focused)
            faults.push_back("focused with it: " + FocusStop{widget, screenRect(widget), accessibleNameOf(widget)}.describe() +
                             " role " + std::to_string(int(face->role())));
    }
    for (const FocusStop& stop : walkTabOrder(box))
        if (stop.widget && stop.name.trimmed().isEmpty()) faults.push_back("no name: " + stop.describe());
    if (box->defaultButton()) box->defaultButton()->setFocus();
    return faults;
}

}  // namespace tarvello::testing
