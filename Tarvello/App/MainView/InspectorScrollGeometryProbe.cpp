#include "Tarvello/App/MainView/InspectorScrollGeometryProbe.h"

#include <QtCore/QEvent>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/State/InspectorAssignmentNavigation.h"

namespace tarvello {

InspectorScrollGeometryProbe::InspectorScrollGeometryProbe(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    findScrollArea();
}

InspectorScrollGeometryProbe::~InspectorScrollGeometryProbe() {
    if (navigation_) navigation_->nativeOffset = nullptr;
}

void InspectorScrollGeometryProbe::setNavigation(InspectorAssignmentNavigation* navigation) {
    if (navigation_ && navigation_ != navigation) navigation_->nativeOffset = nullptr;
    navigation_ = navigation;
    findScrollArea();
}

void InspectorScrollGeometryProbe::findScrollArea() {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
            scrollArea_ = area;
            break;
        }
    }
    if (!navigation_) return;
    QPointer<QAbstractScrollArea> area = scrollArea_;
    navigation_->nativeOffset = [area]() -> std::optional<double> {
        if (!area || !area->isVisible()) return std::nullopt;
        return area->verticalScrollBar()->value();
    };
}

bool InspectorScrollGeometryProbe::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) findScrollArea();
    return handled;
}

}  // namespace tarvello
