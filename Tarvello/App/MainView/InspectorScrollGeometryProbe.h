#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QAbstractScrollArea;

namespace tarvello {

class InspectorAssignmentNavigation;

// Lies behind the inspector's content and finds the scroll area around it,
// whose own offset is exact when the user starts to scroll. It takes no
// clicks and no focus.
class InspectorScrollGeometryProbe : public QWidget {
    Q_OBJECT
public:
    explicit InspectorScrollGeometryProbe(QWidget* parent = nullptr);
    ~InspectorScrollGeometryProbe() override;

    // Gives the navigation the offset of the enclosing scroll area while that
    // area is on screen. The navigation must outlive the probe or be set anew.
    void setNavigation(InspectorAssignmentNavigation* navigation);
    QAbstractScrollArea* scrollArea() const { return scrollArea_; }

protected:
    bool event(QEvent* event) override;

private:
    void findScrollArea();

    InspectorAssignmentNavigation* navigation_ = nullptr;
    QPointer<QAbstractScrollArea> scrollArea_;
};

}  // namespace tarvello
