/*
 * Builds the main content as three overlapping layers and keeps them in place: the workspace
 * column lies on top, and the inspector and the job list show where it leaves room. Changes of
 * window size, panel flags or full screen first go into sizes_, and then relayout turns that state
 * into geometry. relayout also switches the panels' input on or off and announces a changed
 * viewport geometry. An event filter on the whole application watches clicks, to collapse an empty
 * search, and Tab presses, to put the inspector's controls in reading order.
 */
#include "Tarvello/App/MainView/ContentView.h"

#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/MainView/JobListView.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/Settings/ProcessingDisclosureSection.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/WorkspaceAnimation.h"
#include "Tarvello/App/MainView/SettingsStore.h"

namespace tarvello {

namespace {

// A surface filled with one palette colour.
class Surface : public QWidget {
public:
    // Keeps the palette entry and not a finished colour; it is resolved at each paint for this
    // widget.
    Surface(const PaletteColor& color, QWidget* parent) : QWidget(parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), resolve(color_, this));
    }

private:
    PaletteColor color_;
};

// A line one pixel high across the column.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), resolve(DesignSystem::divider(), this));
    }
};

}  // namespace

// The sizes take the panel flags and the motion setting first, since the children and the first
// relayout below read them.
ContentView::ContentView(AppState& state, ActionBarView::Operations operations, QWidget* parent)
    : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("mainContent"));
    sizes_.showInspector = state.showInspector();
    sizes_.showJobOverview = state.showJobOverview();
    sizes_.reduceMotion = prefersReducedMotion();

    // Back to front: inspector, job list, workspace column.
    inspector_ = new Surface(DesignSystem::panelBackground(), this);
    inspector_->setObjectName(QStringLiteral("inspectorPanel"));
    {
        auto* row = new QHBoxLayout(inspector_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* hairline = new Surface(DesignSystem::hairline(), inspector_);
        hairline->setFixedWidth(1);
        row->addWidget(hairline);
        inspectorPanel_ = new InspectorPanelView(state, inspector_);
        row->addWidget(inspectorPanel_, 1);
    }
    jobList_ = new JobListView(state, state.jobManager(), this);
    jobList_->setObjectName(QStringLiteral("jobListPanel"));

    workspace_ = new Surface(DesignSystem::surface(), this);
    workspace_->setObjectName(QStringLiteral("workspaceColumn"));
    // setGeometry does not go below a widget's minimum, so outside full screen the column stays at
    // least this large whatever placeWorkspace asks for.
    workspace_->setMinimumSize(780, 540);
    auto* column = new QVBoxLayout(workspace_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch of 1 gives the drop zone all spare height; the rows below keep their own.
    dropZone_ = new DropZoneView(state, workspace_);
    column->addWidget(dropZone_, 1);
    column->addWidget(new Divider(workspace_));
    // openWindow_ is looked up when the callback runs, so it may be set after construction.
    processingSection_ = new ProcessingDisclosureSection(
        state, [this](const QString& sceneID) { if (openWindow_) openWindow_(sceneID); }, workspace_);
    processingSection_->setReduceMotion(sizes_.reduceMotion);
    if (inspectorPanel_) inspectorPanel_->setReduceMotion(sizes_.reduceMotion);
    {
        // The flag is the content's own, remembered across launches.
        const auto store = mainViewSettings();
        // Expanded is the default: no store, no stored value and a value that is not a boolean all
        // lead to true. Only a stored false starts it collapsed.
        const auto stored = store ? store->object(processingSectionExpandedKey) : std::nullopt;
        processingSection_->setExpanded(!stored || stored->asBoolean().value_or(true), false);
        // Hooked up after the stored state is applied, so restoring it is not written back. The
        // settings are fetched anew for each change, and without them the change is simply not
        // remembered.
        processingSection_->expansionChanged = [](bool expanded) {
            if (auto settings = mainViewSettings()) settings->set(processingSectionExpandedKey, expanded);
        };
    }
    column->addWidget(processingSection_);
    column->addWidget(new Divider(workspace_));
    actionBar_ = new ActionBarView(state, std::move(operations), workspace_);
    auto* barFrame = new QWidget(workspace_);
    auto* barLayout = new QHBoxLayout(barFrame);
    barLayout->setContentsMargins(20, 14, 20, 14);
    barLayout->addWidget(actionBar_);
    column->addWidget(barFrame);

    // Other properties are ignored here, and panelsChanged compares the values itself, so a
    // repeated notice does nothing.
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("showInspector") || name == QLatin1String("showJobOverview")) panelsChanged();
    });
    relayout();
    // Clicks anywhere inside are watched on their way, never taken: every
    // control inside keeps its own gestures.
    qApp->installEventFilter(this);
}

// The application's event filter needs no removal here: Qt drops a filter object when it is
// destroyed.
ContentView::~ContentView() = default;

QWidget* ContentView::jobListLayer() const { return jobList_; }

// Sees the events of the whole application, so each branch first narrows them to this window or
// this view. It returns false throughout, so the events go on to their receivers.
bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    // The same key press can also pass through objects that are not widgets, so the type is tested
    // before the cast.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The Inspector's content is made and remade at any time: its place
        // in the order is settled when the keyboard walks it.
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) readInspectorAfterWorkspace();
        return false;
    }
    if (event->type() != QEvent::MouseButtonRelease || collapsePending_) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Widgets outside this view, such as those of other windows, do not trigger the collapse.
    if (!widget || (widget != this && !isAncestorOf(widget))) return false;
    if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
    // A release passed on to parents reaches this filter once per widget: one run per click.
    collapsePending_ = true;
    // Queued, so the clicked control handles the release before the search may collapse. The flag
    // is cleared first, which lets the next click queue a new run, and the call is dropped if this
    // view is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            collapsePending_ = false;
            collapseEmptySearchOnTap();
        },
        Qt::QueuedConnection);
    return false;
}

void ContentView::collapseEmptySearchOnTap() { MainWindowHost::postCollapseIfSearchEmpty(state_); }

// Read afresh at each call, so a changed screen setup is seen. Only the sizes are kept, without
// the areas reserved by the system such as a task bar.
std::vector<MainContentSize::Size> ContentView::screenFrames() const {
    std::vector<MainContentSize::Size> frames;
    for (QScreen* screen : QGuiApplication::screens())
        frames.push_back({double(screen->availableGeometry().width()), double(screen->availableGeometry().height())});
    return frames;
}

// A closed panel counts as 0, so the result is the extra room that the open panels take.
WindowPanelGeometry ContentView::panelGeometry() const {
    return {sizes_.showInspector ? MainContentSize::inspectorWidth : 0,
            sizes_.showJobOverview ? MainContentSize::jobListHeight : 0};
}

MainWindowViewportGeometry ContentView::viewportGeometry() const {
    MainWindowViewportGeometry geometry;
    geometry.available = availableScreenContentSize_;
    // In full screen both panels count as nothing, even when they are open.
    geometry.panels = sizes_.isNativeFullScreen ? WindowPanelGeometry{} : panelGeometry();
    return geometry;
}

void ContentView::panelsChanged() {
    const bool inspector = state_.showInspector();
    const bool jobs = state_.showJobOverview();
    // Ends repeated notices early, so an unchanged state does not restart the slide.
    if (inspector == sizes_.showInspector && jobs == sizes_.showJobOverview) return;
    // Both flags are stored before the relayout, as panelGeometry and followInspectorShown read
    // them from sizes_.
    sizes_.showInspector = inspector;
    sizes_.showJobOverview = jobs;
    sizes_.handlePanelVisibilityChange();
    // In full screen the column gives way to the panel with the panel ease.
    relayout(sizes_.lastWriteAnimated);
}

void ContentView::handlePanelTransitionChange(bool active) {
    sizes_.handlePanelTransitionChange(active, screenFrames());
    relayout();
}

void ContentView::handleNativeFullScreenChange(bool fullScreen) {
    sizes_.handleNativeFullScreenChange(fullScreen);
    // Lifted before the relayout, since the old minimum would keep the column from getting smaller
    // than 780 by 540 to make room for open panels.
    workspace_->setMinimumSize(fullScreen ? QSize(0, 0) : QSize(780, 540));
    relayout();
}

// Moves nothing by itself: the value only enters the viewport geometry, which relayout announces
// if it differs from the last one.
void ContentView::setAvailableScreenContentSize(std::optional<QSizeF> size) {
    availableScreenContentSize_ = size;
    relayout();
}

void ContentView::deleteSelection() { state_.deleteCommand(); }

// The column's next slide reads the flag from sizes_, while the section and the inspector have to
// be told directly.
void ContentView::setReduceMotion(bool reduce) {
    sizes_.reduceMotion = reduce;
    processingSection_->setReduceMotion(reduce);
    if (inspectorPanel_) inspectorPanel_->setReduceMotion(reduce);
}

void ContentView::resizeEvent(QResizeEvent* event) {
    // The measured size has to reach sizes_ first, because relayout places the column from there
    // and not from the widget's own size.
    sizes_.applyMeasuredWindowContentSize(width(), height(), screenFrames());
    relayout();
    QWidget::resizeEvent(event);
}

void ContentView::showEvent(QShowEvent* event) {
    // Measured again on showing, as the screens may have changed since the last resize.
    sizes_.applyMeasuredWindowContentSize(width(), height(), screenFrames());
    relayout();
    QWidget::showEvent(event);
}

void ContentView::placeWorkspace(bool animated) {
    // Rounded to the nearest pixel, where a plain cast would cut off: 779.6 gives 780 and not 779.
    const QRect target(0, 0, int(std::lround(sizes_.mainContentWidth)), int(std::lround(sizes_.mainContentHeight)));
    // A slide still running is stopped first, or two animations would both write the column's
    // geometry.
    if (columnAnimation_) columnAnimation_->stop();
    // A hidden view has no use for a slide and takes the target at once.
    if (!animated || !isVisible()) {
        workspace_->setGeometry(target);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    // Starts from where the column stands now, so a slide that was interrupted goes on without a
    // jump.
    animation->setStartValue(workspace_->geometry());
    animation->setEndValue(target);
    animation->setDuration(220);
    QEasingCurve panelEase(QEasingCurve::BezierSpline);
    // One cubic segment that eases in and out evenly. The last point has to be (1, 1) for the
    // curve to end exactly on the target.
    panelEase.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation->setEasingCurve(panelEase);
    // With the workspace as context, the connection ends when that widget does.
    connect(animation, &QVariantAnimation::valueChanged, workspace_,
            [this](const QVariant& value) { workspace_->setGeometry(value.toRect()); });
    columnAnimation_ = animation;
    startWorkspaceAnimation(animation, sizes_.reduceMotion, QAbstractAnimation::DeleteWhenStopped);
}

// Drawn at the right beside the workspace, the Inspector reads after it: its
// stops, made first, follow the workspace's last one, and the job list drawn
// below the workspace follows them.
void ContentView::readInspectorAfterWorkspace() {
    QWidget* window = this->window();
    std::vector<QWidget*> inspectorStops;
    QWidget* workspaceLast = nullptr;
    // The focus chain is a ring through the window, so the walk ends on coming back to it. The
    // inspector's stops are collected in their present order, and workspaceLast ends up as the
    // last workspace stop met.
    for (QWidget* at = window->nextInFocusChain(); at && at != window; at = at->nextInFocusChain()) {
        if (!(at->focusPolicy() & Qt::TabFocus)) continue;
        if (inspector_->isAncestorOf(at)) inspectorStops.push_back(at);
        else if (workspace_->isAncestorOf(at)) workspaceLast = at;
    }
    // Without a stop in the workspace there is nothing to put the inspector after, so the order
    // stays.
    if (!workspaceLast) return;
    // Skips widgets that Tab does not stop at, so that one lying between two stops does not look
    // like a wrong order.
    const auto nextStop = [window](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (next != window && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        return next;
    };
    QWidget* previous = workspaceLast;
    for (QWidget* stop : inspectorStops) {
        // Changes the chain only where it is wrong. From i1, i2, w1, w2, j1 the first step gives
        // i2, w1, w2, i1, j1 and the second w1, w2, i1, i2, j1; on the next Tab nothing is left to
        // do.
        if (nextStop(previous) != stop) QWidget::setTabOrder(previous, stop);
        previous = stop;
    }
}

// Closed, the Inspector lies behind the workspace: its controls take no
// keyboard, once the workspace has slid over them.
void ContentView::followInspectorShown() {
    // Opening enables the controls at once, without waiting for the slide.
    if (sizes_.showInspector) {
        inspector_->setEnabled(true);
        return;
    }
    if (!columnAnimation_) {
        inspector_->setEnabled(false);
        return;
    }
    connect(columnAnimation_, &QAbstractAnimation::finished, inspector_, [this] {
        // Tested again at the end, since the panel may have been opened once more during the
        // slide.
        if (!sizes_.showInspector) inspector_->setEnabled(false);
    });
}

void ContentView::relayout(bool animated) {
    const int w = width();
    const int h = height();
    // The inspector keeps its full width at the right edge whether it is open or not; opening it
    // means that the column above gets narrower.
    inspector_->setGeometry(w - int(MainContentSize::inspectorWidth), 0, int(MainContentSize::inspectorWidth), h);
    // Likewise fixed at the bottom with its full height, but only as wide as the column, so it
    // does not reach under the inspector.
    jobList_->setGeometry(0, h - int(MainContentSize::jobListHeight), int(std::lround(sizes_.mainContentWidth)),
                          int(MainContentSize::jobListHeight));
    jobList_->setWorkspaceContentWidth(sizes_.mainContentWidth);
    // Has to come before followInspectorShown, which looks at the slide started here.
    placeWorkspace(animated);
    // A closed panel takes no clicks and is not read out, whether covered or not.
    inspector_->setAttribute(Qt::WA_TransparentForMouseEvents, !sizes_.showInspector);
    followInspectorShown();
    jobList_->setAttribute(Qt::WA_TransparentForMouseEvents, !sizes_.showJobOverview);
    // Keeps the column above both panels, which is what hides a closed one.
    workspace_->raise();
    const MainWindowViewportGeometry geometry = viewportGeometry();
    if (!(geometry == publishedGeometry_)) {
        // Stored before the signal, so that a receiver whose answer leads back into relayout finds
        // nothing new and the calls come to an end.
        publishedGeometry_ = geometry;
        Q_EMIT viewportGeometryChanged(geometry);
    }
}

}  // namespace tarvello
