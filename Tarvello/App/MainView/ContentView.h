#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QSizeF>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/MainContentSize.h"
#include "Tarvello/App/Windows/MainWindowViewport.h"

class QVariantAnimation;

namespace tarvello {

class AppState;
class DropZoneView;
class JobListView;
class PanelEmptyState;
class InspectorPanelView;
class ProcessingDisclosureSection;

// The root content of the main window: the workspace column (drop zone,
// processing section, action bar) at the top-leading corner over the
// inspector along the trailing edge and the job list along the bottom. The
// window grows by an opened panel while the column keeps its size; in native
// full screen the column gives way instead.
class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* processingSectionExpandedKey = "display.processingSectionExpanded";

    ContentView(AppState& state, ActionBarView::Operations operations, QWidget* parent = nullptr);
    ~ContentView() override;

    DropZoneView* dropZone() const { return dropZone_; }
    ActionBarView* actionBar() const { return actionBar_; }
    ProcessingDisclosureSection* processingSection() const { return processingSection_; }
    // How the content opens a window of another scene (the inserts window).
    void setOpenWindow(std::function<void(const QString& sceneID)> open) { openWindow_ = std::move(open); }
    QWidget* workspaceColumn() const { return workspace_; }
    QWidget* inspectorLayer() const { return inspector_; }
    InspectorPanelView* inspectorPanel() const { return inspectorPanel_; }
    QWidget* jobListLayer() const;
    JobListView* jobList() const { return jobList_; }
    const MainContentSize& sizes() const { return sizes_; }

    WindowPanelGeometry panelGeometry() const;
    MainWindowViewportGeometry viewportGeometry() const;

    // Reports of the window configurator.
    void handlePanelTransitionChange(bool active);
    void handleNativeFullScreenChange(bool fullScreen);
    void setAvailableScreenContentSize(std::optional<QSizeF> size);
    void setReduceMotion(bool reduce);

    // The delete command: a completed-task handler first, else the selection as one undo step.
    void deleteSelection();

    QSize sizeHint() const override { return {824, 681}; }

    // A click into the content with an empty search collapses the toolbar's search field.
    void collapseEmptySearchOnTap();

Q_SIGNALS:
    void viewportGeometryChanged(const tarvello::MainWindowViewportGeometry& geometry);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout(bool animated = false);
    void placeWorkspace(bool animated);
    void panelsChanged();
    void followInspectorShown();
    void readInspectorAfterWorkspace();
    std::vector<MainContentSize::Size> screenFrames() const;

    AppState& state_;
    MainContentSize sizes_;
    std::optional<QSizeF> availableScreenContentSize_;
    QWidget* workspace_;
    DropZoneView* dropZone_;
    ProcessingDisclosureSection* processingSection_;
    ActionBarView* actionBar_;
    std::function<void(const QString&)> openWindow_;
    QWidget* inspector_;
    InspectorPanelView* inspectorPanel_ = nullptr;
    JobListView* jobList_;
    MainWindowViewportGeometry publishedGeometry_;
    QPointer<QVariantAnimation> columnAnimation_;
    bool collapsePending_ = false;
};

}  // namespace tarvello
