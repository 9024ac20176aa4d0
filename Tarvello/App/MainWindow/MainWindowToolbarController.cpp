#include "Tarvello/App/MainWindow/MainWindowToolbarController.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QToolBar>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainWindow/MainWindowShortcuts.h"

namespace tarvello {

namespace {

QString toolbarText(const char* key) { return QString::fromStdString(localized(key)); }

std::map<const QWidget*, QPointer<MainWindowToolbarController>>& registry() {
    static std::map<const QWidget*, QPointer<MainWindowToolbarController>> map;
    return map;
}

constexpr auto toolbarModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
constexpr double reserveHeight = 28;

bool isBlank(const QString& value) { return value.trimmed().isEmpty(); }

// A sink that animates the reserve's width together with the window.
class ReserveWidthSink : public MainWindowFrameSink {
public:
    ReserveWidthSink(MainWindowTitlebarReserveView* view, double scale) : view_(view), scale_(scale) {}
    QRectF currentFrame() const override {
        return view_ ? QRectF(0, 0, view_->reserveWidth(), std::max<double>(view_->height(), reserveHeight))
                     : QRectF();
    }
    void applyFrame(const QRectF& frame, bool) override {
        if (view_) view_->setReserveWidth(frame.width());
    }
    double backingScale() const override { return scale_; }

private:
    QPointer<MainWindowTitlebarReserveView> view_;
    double scale_;
};

// Drawn rather than taken from an icon theme, which the desktop may not have.
QIcon magnifyingGlass(const QColor& color) {
    QPixmap pixmap(QSize(36, 36));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(QRectF(3, 3, 9, 9));
    painter.drawLine(QPointF(10.8, 10.8), QPointF(15, 15));
    return QIcon(pixmap);
}

}  // namespace

// MARK: views

MainWindowTitlebarReserveView::MainWindowTitlebarReserveView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFixedSize(0, static_cast<int>(reserveHeight));
}

void MainWindowTitlebarReserveView::setReserveWidth(double width) {
    width_ = std::max(0.0, std::isfinite(width) ? width : 0.0);
    setFixedWidth(static_cast<int>(std::lround(width_)));
}

MainWindowPanelsContainerView::MainWindowPanelsContainerView(QWidget* parent) : QWidget(parent) {
    setObjectName(MainWindowToolbarController::panelsItemIdentifier);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

NotesStylePanelToolbarButton::NotesStylePanelToolbarButton(Glyph glyph, QWidget* parent)
    : QToolButton(parent), glyph_(glyph) {
    // Reached by Tab like every control, but a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setAutoRaise(true);
    setCheckable(true);
    setFixedSize(34, static_cast<int>(MainWindowToolbarController::panelButtonHeight));
    setAttribute(Qt::WA_Hover);
    tint_ = palette().color(QPalette::PlaceholderText);
}

void NotesStylePanelToolbarButton::setTint(const QColor& color) {
    if (tint_ == color) return;
    tint_ = color;
    update();
}

void NotesStylePanelToolbarButton::enterEvent(QEnterEvent* event) {
    QToolButton::enterEvent(event);
    if (!pointerIsInside_) {
        pointerIsInside_ = true;
        update();
    }
}

void NotesStylePanelToolbarButton::leaveEvent(QEvent* event) {
    QToolButton::leaveEvent(event);
    if (pointerIsInside_) {
        pointerIsInside_ = false;
        update();
    }
}

void NotesStylePanelToolbarButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
    if (event->type() == QEvent::ParentChange && pointerIsInside_) {
        pointerIsInside_ = false;
        update();
    }
}

void NotesStylePanelToolbarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    if (pointerIsInside_ && isEnabled()) {
        QColor hover = palette().color(QPalette::WindowText);
        hover.setAlpha(19);
        painter.setPen(Qt::NoPen);
        painter.setBrush(hover);
        painter.drawRoundedRect(QRectF(centre.x() - 33.5 / 2, centre.y() - 22.5 / 2, 33.5, 22.5), 8, 8);
    }
    QPen pen(tint_, 1.4);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF box(centre.x() - 9, centre.y() - 7, 18, 14);
    painter.drawRoundedRect(box, 3, 3);
    if (glyph_ == Glyph::inspector) {
        painter.drawLine(QPointF(box.right() - 6, box.top()), QPointF(box.right() - 6, box.bottom()));
    } else {
        for (int row = 0; row < 3; ++row) {
            const double y = box.top() + 4 + row * 3;
            painter.drawLine(QPointF(box.left() + 4, y), QPointF(box.right() - 4, y));
        }
    }
}

MainWindowToolbarSearchField::MainWindowToolbarSearchField(MainWindowToolbarController& controller, QWidget* parent)
    : QLineEdit(parent), controller_(&controller) {}

void MainWindowToolbarSearchField::keyPressEvent(QKeyEvent* event) {
    if (controller_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        controller_->searchFieldTextDidChange();
        event->accept();
        return;
    }
    if (controller_ && event->key() == Qt::Key_Escape) {
        controller_->searchFieldCancel();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void MainWindowToolbarSearchField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (controller_) controller_->searchFieldDidBeginEditing();
}

void MainWindowToolbarSearchField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (controller_) controller_->searchFieldDidEndEditing();
}

// MARK: installation

MainWindowToolbarController::MainWindowToolbarController(QObject* parent) : QObject(parent) {}

MainWindowToolbarController::~MainWindowToolbarController() { detach(); }

MainWindowToolbarController* MainWindowToolbarController::controllerFor(const QWidget* window) {
    auto it = registry().find(window);
    return it == registry().end() ? nullptr : it->second.data();
}

double MainWindowToolbarController::scale() const {
    const double s = window_ ? window_->devicePixelRatioF() : 1;
    return std::isfinite(s) && s > 0 ? s : 1;
}

double MainWindowToolbarController::roundToDevicePixel(double value) const { return roundToPixel(value, scale()); }

bool MainWindowToolbarController::windowIsFullScreen() const { return window_ && window_->isFullScreen(); }

bool MainWindowToolbarController::hasFieldFocus() const { return searchField_ && searchField_->hasFocus(); }

void MainWindowToolbarController::installToolbar(QMainWindow* window, double mainWorkspaceWidth) {
    if (!window) return;
    if (window == window_ && toolbar_) return;
    if (auto* other = controllerFor(window); other && other != this) other->detach();
    detach();

    window_ = window;
    registry()[window] = this;

    auto* toolbar = new QToolBar(window);
    toolbar->setObjectName(toolbarIdentifier);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_ = toolbar;

    const double width = std::max(0.0, mainWorkspaceWidth);
    const double stable = std::min(static_cast<double>(window->frameGeometry().width()), width);
    stableWorkspaceWidth_ = std::isfinite(stable) ? roundToDevicePixel(stable) : 0;

    buildItems();
    toolbar->installEventFilter(this);
    window->addToolBar(Qt::TopToolBarArea, toolbar);
    putToolbarFirstInTabOrder();
    window->installEventFilter(this);
    requestWindowedReserveCommit(false);

    observers_.push_back(connect(&MainWindowMessages::shared(), &MainWindowMessages::collapseEmptySearch, this,
                                 [this](QWidget* subject) {
                                     if (subject == window_) collapseSearchIfEmpty();
                                 }));
    observers_.push_back(connect(&MainWindowMessages::shared(), &MainWindowMessages::searchActivation, this,
                                 [this](QWidget* subject) {
                                     if (subject == window_) activateSearch();
                                 }));
    observers_.push_back(connect(
        &MainWindowMessages::shared(), &MainWindowMessages::searchKeyWillDispatch, this,
        [this](QWidget* subject, QKeyEvent* event, MainWindowSearchKeyRoutingDecision* decision) {
            if (subject == window_ && event && decision && routeSearchKey(*event)) decision->deferDispatch = true;
        }));
    observers_.push_back(connect(qApp, &QApplication::focusWindowChanged, this, [this](QWindow*) {
        // Queued: the window's active state settles after the signal.
        QPointer<MainWindowToolbarController> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self) return;
                if (!self->window_ || !self->window_->isActiveWindow()) self->abandonNativeSearchFocus();
            },
            Qt::QueuedConnection);
    }));
    window->winId();
    if (QWindow* handle = window->windowHandle()) {
        observers_.push_back(connect(handle, &QWindow::screenChanged, this, [this](QScreen*) {
            requestWindowedReserveCommit(false);
        }));
    }
}

void MainWindowToolbarController::putToolbarFirstInTabOrder() {
    if (!window_ || !toolbar_) return;
    std::vector<QWidget*> bar, content;
    for (QWidget* item = window_->nextInFocusChain(); item && item != window_; item = item->nextInFocusChain()) {
        if (!(item->focusPolicy() & Qt::TabFocus)) continue;
        (toolbar_->isAncestorOf(item) ? bar : content).push_back(item);
    }
    if (bar.empty() || content.empty()) return;
    // The chain is a ring that the window enters at its head: the content,
    // placed first, then the bar. Qt leaves a pair that already follows round
    // the ring alone, so the content moves behind the bar's first item, then
    // the bar's others in front of it.
    auto chain = [](QWidget* previous, const std::vector<QWidget*>& items, std::size_t from) {
        for (std::size_t i = from; i < items.size(); ++i) {
            QWidget::setTabOrder(previous, items[i]);
            previous = items[i];
        }
    };
    chain(bar.front(), content, 0);
    chain(bar.front(), bar, 1);
}

bool MainWindowToolbarController::eventFilter(QObject* watched, QEvent* event) {
    // The top bar stands first in the window, and so in the keyboard's order:
    // the content, placed into the window before it, follows it once shown.
    if (event->type() == QEvent::Show && watched == window_) putToolbarFirstInTabOrder();
    // The toolbar's empty stretches (the reserve, the gaps beside the panel
    // buttons) move the window, as a title bar does.
    if (event->type() == QEvent::MouseButtonPress && watched == toolbar_ && window_) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && window_->windowHandle())
            return window_->windowHandle()->startSystemMove();
    }
    return false;
}

void MainWindowToolbarController::buildItems() {
    QToolBar* toolbar = toolbar_;
    auto* container = new MainWindowPanelsContainerView(toolbar);
    container->setToolTip(QString());
    container->setAccessibleName(toolbarText("inspector.toggle"));
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const auto makeButton = [&](NotesStylePanelToolbarButton::Glyph glyph, const char* key,
                                std::function<void()> MainWindowToolbarController::*action) {
        auto* button = new NotesStylePanelToolbarButton(glyph, container);
        button->setObjectName(QString::fromLatin1(key));
        button->setToolTip(toolbarText(key));
        button->setAccessibleName(toolbarText(key));
        connect(button, &QToolButton::clicked, this, [this, action] {
            if (this->*action) (this->*action)();
            refreshPanelButtons();
        });
        return button;
    };
    auto* inspector = makeButton(NotesStylePanelToolbarButton::Glyph::inspector, "inspector.toggle",
                                 &MainWindowToolbarController::onToggleInspector);
    auto* jobs = makeButton(NotesStylePanelToolbarButton::Glyph::jobList, "jobs.toggle",
                            &MainWindowToolbarController::onToggleJobs);
    layout->addWidget(inspector);
    layout->addWidget(jobs);
    layout->addStretch(1);
    // The container keeps its width whether or not the job-list button shows.
    container->setFixedSize(78, static_cast<int>(panelButtonHeight));
    jobs->setVisible(shouldShowJobs);
    panelsContainer_ = container;
    inspectorButton_ = inspector;
    jobsButton_ = jobs;
    toolbar->addWidget(container);

    auto* stretch = new QWidget(toolbar);
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stretch->setAttribute(Qt::WA_TransparentForMouseEvents);
    toolbar->addWidget(stretch);

    auto* compact = new QToolButton(toolbar);
    compact->setObjectName(compactSearchItemIdentifier);
    compact->setToolTip(toolbarText("search.prompt"));
    compact->setAccessibleName(toolbarText("search.prompt"));
    compact->setIcon(magnifyingGlass(compact->palette().color(QPalette::ButtonText)));
    compact->setAutoRaise(true);
    compact->setFocusPolicy(Qt::TabFocus);
    connect(compact, &QToolButton::clicked, this, [this] { activateSearch(); });
    compactSearchButton_ = compact;
    compactSearchAction_ = toolbar->addWidget(compact);

    auto* field = new MainWindowToolbarSearchField(*this, toolbar);
    field->setObjectName(searchFieldIdentifier);
    field->setPlaceholderText(toolbarText("search.prompt"));
    field->setToolTip(toolbarText("search.prompt"));
    field->setAccessibleName(toolbarText("search.prompt"));
    field->setClearButtonEnabled(true);
    field->setMinimumWidth(160);
    field->setMaximumWidth(240);
    field->setText(currentSearchText_);
    connect(field, &QLineEdit::textEdited, this, [this](const QString&) { searchFieldTextDidChange(); });
    if (auto* clear = field->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
        // Queued: the field empties itself after this signal.
        connect(clear, &QAction::triggered, this, [this] { searchFieldClearButtonClicked(); }, Qt::QueuedConnection);
    searchField_ = field;
    searchAction_ = toolbar->addWidget(field);

    auto* reserve = new MainWindowTitlebarReserveView(toolbar);
    trailingReserve_ = reserve;
    toolbar->addWidget(reserve);

    updateSearchItemVisibility();
    refreshPanelButtons();
}

void MainWindowToolbarController::removeObservers() {
    trailingReserveScheduler_.cancel();
    searchPresentationScheduler_.cancel();
    searchFocusVerificationScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
    for (auto& observer : observers_) disconnect(observer);
    observers_.clear();
}

void MainWindowToolbarController::cancelPendingWork() {
    trailingReserveScheduler_.cancel();
    searchPresentationScheduler_.cancel();
    searchFocusVerificationScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
    pendingSearchPresentation_.reset();
    nativeSearchFocusCommitIsPending_ = false;
    dropDeferredKeys();
}

void MainWindowToolbarController::detach() {
    cancelPendingWork();
    if (window_) {
        auto it = registry().find(window_);
        if (it != registry().end() && it->second == this) registry().erase(it);
    }
    for (auto it = registry().begin(); it != registry().end();) {
        it = it->second ? std::next(it) : registry().erase(it);
    }
    removeObservers();
    if (window_) window_->removeEventFilter(this);
    if (toolbar_) {
        if (window_) window_->removeToolBar(toolbar_);
        delete toolbar_.data();
    }
    toolbar_ = nullptr;
    compactSearchAction_ = nullptr;
    searchAction_ = nullptr;
    reserveMutationIsActive_ = false;
    searchShouldRestoreFocusAfterTitlebarTransition_ = false;
    window_ = nullptr;
}

// MARK: panel buttons

void MainWindowToolbarController::refreshPanelButtons() {
    const QPalette palette = window_ ? window_->palette() : QGuiApplication::palette();
    const auto apply = [&](NotesStylePanelToolbarButton* button, bool visible) {
        if (!button) return;
        button->setTint(visible ? palette.color(QPalette::Highlight) : palette.color(QPalette::PlaceholderText));
        button->setChecked(visible);
    };
    apply(inspectorButton_, inspectorIsVisible);
    apply(jobsButton_, jobsAreVisible);
}

void MainWindowToolbarController::setJobsButtonShown(bool shown) {
    if (jobsButton_ && jobsButton_->isVisibleTo(panelsContainer_) != shown) jobsButton_->setVisible(shown);
}

// MARK: trailing reserve

double MainWindowToolbarController::windowedReserveWidth(double windowWidth) const {
    if (!std::isfinite(windowWidth) || !std::isfinite(stableWorkspaceWidth_) || windowWidth < 0) return 0;
    const double stable = std::max(0.0, stableWorkspaceWidth_);
    return roundToDevicePixel(windowWidth - std::min(stable, windowWidth));
}

void MainWindowToolbarController::applyMainWorkspaceWidth(double width) {
    if (!window_ || windowIsFullScreen() || isWindowGeometryTransitionActive()) return;
    if (!std::isfinite(width) || width <= 0) return;
    const double stable = roundToDevicePixel(std::min(static_cast<double>(window_->frameGeometry().width()), width));
    if (stable == stableWorkspaceWidth_) return;
    stableWorkspaceWidth_ = stable;
    requestWindowedReserveCommit(false);
}

void MainWindowToolbarController::requestWindowedReserveCommit(bool force) {
    if (!window_ || !trailingReserve_ || userLiveResizeIsActive() || isWindowGeometryTransitionActive() ||
        windowIsFullScreen())
        return;
    scheduleWindowedReserveCommit(force);
}

void MainWindowToolbarController::scheduleWindowedReserveCommit(bool force) {
    if (pendingReserveCommitIntent_ && std::holds_alternative<Windowed>(*pendingReserveCommitIntent_)) {
        auto& windowed = std::get<Windowed>(*pendingReserveCommitIntent_);
        windowed.force = windowed.force || force;
    } else {
        pendingReserveCommitIntent_ = Windowed{force};
    }
    trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
}

void MainWindowToolbarController::applyReserveWidth(double width, bool force) {
    if (!window_ || !trailingReserve_) return;
    const double target =
        roundToDevicePixel(std::min(static_cast<double>(window_->frameGeometry().width()), std::max(0.0, width)));
    if (reserveMutationIsActive_) {
        pendingReserveCommitIntent_ = Direct{target, force};
        trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
        return;
    }
    if (!force && roundToDevicePixel(trailingReserve_->reserveWidth()) == target) {
        scheduleSearchPresentationCommit();
        return;
    }
    reserveMutationIsActive_ = true;
    trailingReserve_->setReserveWidth(target);
    reserveMutationIsActive_ = false;
    scheduleSearchPresentationCommit();
}

void MainWindowToolbarController::applyFullScreenReserveWidth(double width, bool force) {
    if (!window_) return;
    if (isWindowGeometryTransitionActive()) {
        pendingReserveCommitIntent_ = FullScreen{width, force};
        return;
    }
    if (!reserveMutationIsActive_) {
        applyReserveWidth(roundToDevicePixel(std::min(static_cast<double>(window_->frameGeometry().width()), width)),
                          force);
        return;
    }
    pendingReserveCommitIntent_ = FullScreen{width, force};
    trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
}

void MainWindowToolbarController::setFullScreenReserveIntent(double width, bool force) {
    pendingReserveCommitIntent_ = FullScreen{width, force};
    trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
}

void MainWindowToolbarController::requestCoordinatedReserveCommit(double targetWindowWidth, bool force) {
    if (reserveMutationIsActive_) {
        pendingReserveCommitIntent_ = Coordinated{targetWindowWidth, force};
        trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
        return;
    }
    trailingReserveScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
    applyReserveWidth(windowedReserveWidth(targetWindowWidth), force);
}

void MainWindowToolbarController::cancelReserveCommit() {
    trailingReserveScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
}

void MainWindowToolbarController::runReserveCommit() {
    if (reserveMutationIsActive_) {
        trailingReserveScheduler_.schedule([this] { runReserveCommit(); });
        return;
    }
    if (!pendingReserveCommitIntent_) return;
    const ReserveCommitIntent intent = *pendingReserveCommitIntent_;
    pendingReserveCommitIntent_.reset();
    if (auto* direct = std::get_if<Direct>(&intent)) {
        applyReserveWidth(direct->width, direct->forceSetter);
    } else if (auto* full = std::get_if<FullScreen>(&intent)) {
        applyFullScreenReserveWidth(full->width, full->force);
    } else if (auto* coordinated = std::get_if<Coordinated>(&intent)) {
        requestCoordinatedReserveCommit(coordinated->targetWindowWidth, coordinated->force);
    } else if (auto* windowed = std::get_if<Windowed>(&intent)) {
        if (!window_ || !trailingReserve_ || windowIsFullScreen()) return;
        if (userLiveResizeIsActive() || isWindowGeometryTransitionActive()) {
            pendingReserveCommitIntent_ = intent;
            return;
        }
        applyReserveWidth(windowedReserveWidth(window_->frameGeometry().width()), windowed->force);
    }
}

std::optional<MainWindowCoordinatedFrameSinkTransition> MainWindowToolbarController::coordinatedReserveFrame(
    double targetWindowWidth) {
    if (!std::isfinite(targetWindowWidth) || !window_ || !trailingReserve_ || reserveMutationIsActive_)
        return std::nullopt;
    trailingReserveScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
    double width = std::min(windowedReserveWidth(targetWindowWidth), targetWindowWidth);
    if (width < 0) width = std::min(targetWindowWidth, 0.0);
    width = roundToDevicePixel(width);
    auto sink = std::make_shared<ReserveWidthSink>(trailingReserve_, scale());
    const QRectF current = sink->currentFrame();
    const QRectF target(current.x(), current.y(), width, std::max(current.height(), reserveHeight));
    if (framesMatchWithinPixel(current, target, scale())) return std::nullopt;
    return MainWindowCoordinatedFrameSinkTransition{sink, target};
}

void MainWindowToolbarController::liveResizeDidEnd() {
    if (window_ && trailingReserve_ && !isWindowGeometryTransitionActive() && !windowIsFullScreen())
        scheduleWindowedReserveCommit(false);
    scheduleSearchPresentationCommit();
}

void MainWindowToolbarController::titlebarTransitionWillBegin() {
    searchShouldRestoreFocusAfterTitlebarTransition_ = hasFieldFocus();
    searchPresentationScheduler_.cancel();
    searchFocusVerificationScheduler_.cancel();
    trailingReserveScheduler_.cancel();
    pendingReserveCommitIntent_.reset();
}

void MainWindowToolbarController::restoreSearchFocusAfterTitlebarTransition() {
    if (!searchShouldRestoreFocusAfterTitlebarTransition_) return;
    searchShouldRestoreFocusAfterTitlebarTransition_ = false;
    activateSearch();
}

void MainWindowToolbarController::titlebarTransitionDidEnd() {
    restoreSearchFocusAfterTitlebarTransition();
    if (window_ && trailingReserve_ && !userLiveResizeIsActive() && !isWindowGeometryTransitionActive() &&
        !windowIsFullScreen())
        scheduleWindowedReserveCommit(false);
}

// MARK: search presentation

bool MainWindowToolbarController::canCommitSearchPresentation() const {
    return !userLiveResizeIsActive() && !isWindowGeometryTransitionActive() && !reserveMutationIsActive_ &&
           !pendingReserveCommitIntent_ && !trailingReserveScheduler_.isPending();
}

void MainWindowToolbarController::updateSearchItemVisibility() {
    if (searchAction_) searchAction_->setVisible(searchIsExpanded_);
    if (compactSearchAction_) compactSearchAction_->setVisible(!searchIsExpanded_);
}

void MainWindowToolbarController::scheduleSearchPresentationCommit() {
    if (!pendingSearchPresentation_ && !nativeSearchFocusCommitIsPending_) return;
    if (!canCommitSearchPresentation()) return;
    if (!pendingSearchPresentation_ && nativeSearchFocusCommitIsPending_ && !(searchField_ && searchField_->window())) {
        if (searchHostIsUnavailable()) abandonNativeSearchFocus();
        return;
    }
    searchPresentationScheduler_.schedule([this] { runSearchPresentationCommit(); });
}

void MainWindowToolbarController::runSearchPresentationCommit() {
    if (!canCommitSearchPresentation()) return;
    if (!pendingSearchPresentation_) {
        commitNativeSearchFocus();
        return;
    }
    const SearchPresentationIntent intent = *pendingSearchPresentation_;
    pendingSearchPresentation_.reset();
    if (auto* collapse = std::get_if<Collapse>(&intent)) {
        collapseSearch(collapse->clearingText);
    } else if (std::holds_alternative<Activate>(intent)) {
        beginNativeSearchActivation();
    } else {
        revealSearchWithoutFocus();
    }
}

void MainWindowToolbarController::requestSearchPresentation(SearchPresentationIntent intent) {
    if (std::holds_alternative<Collapse>(intent)) {
        searchFocusVerificationScheduler_.cancel();
        nativeSearchFocusCommitIsPending_ = false;
        dropDeferredKeys();
        pendingSearchPresentation_ = intent;
    } else if (std::holds_alternative<RevealWithoutFocus>(intent)) {
        if (!(pendingSearchPresentation_ && std::holds_alternative<Activate>(*pendingSearchPresentation_)))
            pendingSearchPresentation_ = intent;
    } else {
        pendingSearchPresentation_ = intent;
    }
    scheduleSearchPresentationCommit();
}

void MainWindowToolbarController::activateSearch() {
    pendingSearchPresentation_ = Activate{};
    if (searchIsExpanded_ && hasFieldFocus()) {
        pendingSearchPresentation_.reset();
        confirmNativeSearchFocus();
        return;
    }
    if (!canCommitSearchPresentation()) {
        scheduleSearchPresentationCommit();
        return;
    }
    searchPresentationScheduler_.cancel();
    pendingSearchPresentation_.reset();
    beginNativeSearchActivation();
}

void MainWindowToolbarController::beginNativeSearchActivation() {
    if (!searchField_) return;
    if (searchIsExpanded_ && hasFieldFocus()) {
        pendingSearchPresentation_.reset();
        confirmNativeSearchFocus();
        return;
    }
    searchFocusVerificationScheduler_.cancel();
    failedNativeSearchFocusVerifications_ = 0;
    nativeSearchFocusCommitIsPending_ = true;
    searchIsExpanded_ = true;
    updateSearchItemVisibility();
    if (nativeSearchFocusCommitIsPending_ && searchField_->window()) scheduleSearchPresentationCommit();
    if (searchHostIsUnavailable()) abandonNativeSearchFocus();
}

void MainWindowToolbarController::commitNativeSearchFocus() {
    if (!nativeSearchFocusCommitIsPending_) return;
    if (!searchIsExpanded_) {
        searchFocusVerificationScheduler_.cancel();
        nativeSearchFocusCommitIsPending_ = false;
        dropDeferredKeys();
        return;
    }
    if (!searchField_ || !searchAction_ || !searchAction_->isVisible()) return;
    if (compactSearchAction_ && compactSearchAction_->isVisible()) return;
    // Focus is given at once here; it only fails to land while the window is
    // not the active one, which the verification below catches.
    searchField_->setFocus(Qt::ShortcutFocusReason);
    if (hasFieldFocus()) {
        confirmNativeSearchFocus();
    } else {
        searchFocusVerificationScheduler_.schedule([this] { verifyNativeSearchFocus(); });
    }
}

void MainWindowToolbarController::verifyNativeSearchFocus() {
    if (nativeSearchFocusCommitIsPending_ && hasFieldFocus()) {
        confirmNativeSearchFocus();
        return;
    }
    if (!nativeSearchFocusCommitIsPending_ || !canCommitSearchPresentation()) return;
    ++failedNativeSearchFocusVerifications_;
    if (failedNativeSearchFocusVerifications_ < 2) {
        if (searchField_ && window_ && window_->isActiveWindow()) searchField_->setFocus(Qt::ShortcutFocusReason);
        searchFocusVerificationScheduler_.schedule([this] { verifyNativeSearchFocus(); });
    } else {
        abandonNativeSearchFocus();
    }
}

void MainWindowToolbarController::confirmNativeSearchFocus() {
    searchFocusVerificationScheduler_.cancel();
    nativeSearchFocusCommitIsPending_ = false;
    failedNativeSearchFocusVerifications_ = 0;
    replayDeferredSearchKeys();
}

void MainWindowToolbarController::abandonNativeSearchFocus() {
    const bool activatePending =
        pendingSearchPresentation_ && std::holds_alternative<Activate>(*pendingSearchPresentation_);
    if (nativeSearchFocusCommitIsPending_) searchFocusVerificationScheduler_.cancel();
    if (!nativeSearchFocusCommitIsPending_ && !activatePending) return;
    if (activatePending) {
        pendingSearchPresentation_.reset();
        searchPresentationScheduler_.cancel();
    }
    nativeSearchFocusCommitIsPending_ = false;
    failedNativeSearchFocusVerifications_ = 0;
    dropDeferredKeys();
}

bool MainWindowToolbarController::searchHostIsUnavailable() const {
    if (!nativeSearchFocusCommitIsPending_ || !window_) return false;
    return !toolbar_ || toolbar_->isHidden();
}

void MainWindowToolbarController::revealSearchWithoutFocus() {
    if (!searchField_) return;
    searchFocusVerificationScheduler_.cancel();
    nativeSearchFocusCommitIsPending_ = false;
    dropDeferredKeys();
    searchIsExpanded_ = true;
    updateSearchItemVisibility();
}

void MainWindowToolbarController::collapseSearch(bool clearingText) {
    if (!searchIsExpanded_ || !searchField_) return;
    searchFocusVerificationScheduler_.cancel();
    nativeSearchFocusCommitIsPending_ = false;
    dropDeferredKeys();
    const bool textWasPresent = !searchField_->text().isEmpty() || !currentSearchText_.isEmpty();
    if (clearingText) {
        searchField_->clear();
        currentSearchText_.clear();
    }
    searchIsExpanded_ = false;
    const bool hadFocus = hasFieldFocus();
    updateSearchItemVisibility();
    // The focus goes back to the window's content, not to the next toolbar item.
    if (hadFocus && window_ && window_->centralWidget()) window_->centralWidget()->setFocus(Qt::OtherFocusReason);
    if (clearingText && textWasPresent && onSearchTextChange) onSearchTextChange(QString());
}

void MainWindowToolbarController::collapseSearchIfEmpty() {
    if (isBlank(currentSearchText_) && searchIsExpanded_) requestSearchPresentation(Collapse{false});
}

void MainWindowToolbarController::applySearchText(const QString& value) {
    if (value == currentSearchText_ && (!searchField_ || searchField_->text() == value)) return;
    currentSearchText_ = value;
    if (searchField_ && searchField_->text() != value) searchField_->setText(value);
    syncSearchPresentationToText();
}

void MainWindowToolbarController::searchFieldTextDidChange() {
    if (!searchField_ || searchField_->text() == currentSearchText_) return;
    currentSearchText_ = searchField_->text();
    syncSearchPresentationToText();
    if (onSearchTextChange) onSearchTextChange(currentSearchText_);
}

void MainWindowToolbarController::syncSearchPresentationToText() {
    if (!isBlank(currentSearchText_)) {
        if (pendingSearchPresentation_ && std::holds_alternative<Collapse>(*pendingSearchPresentation_)) {
            pendingSearchPresentation_.reset();
            searchPresentationScheduler_.cancel();
        }
        const bool activatePending =
            pendingSearchPresentation_ && std::holds_alternative<Activate>(*pendingSearchPresentation_);
        if (!searchIsExpanded_ && activatePending) return;
        if (!searchIsExpanded_) pendingSearchPresentation_ = RevealWithoutFocus{};
        scheduleSearchPresentationCommit();
        return;
    }
    if (searchIsExpanded_ && !hasFieldFocus()) {
        requestSearchPresentation(Collapse{false});
    } else if (!searchIsExpanded_ && pendingSearchPresentation_ &&
               std::holds_alternative<RevealWithoutFocus>(*pendingSearchPresentation_)) {
        pendingSearchPresentation_.reset();
        searchPresentationScheduler_.cancel();
    }
}

void MainWindowToolbarController::searchFieldDidBeginEditing() {
    if (nativeSearchFocusCommitIsPending_) confirmNativeSearchFocus();
}

void MainWindowToolbarController::searchFieldDidEndEditing() {
    if (hasFieldFocus() || !searchIsExpanded_) return;
    searchFieldTextDidChange();
    if (searchIsExpanded_ && isBlank(currentSearchText_)) requestSearchPresentation(Collapse{false});
}

void MainWindowToolbarController::searchFieldCancel() { requestSearchPresentation(Collapse{true}); }

void MainWindowToolbarController::searchFieldClearButtonClicked() {
    searchFieldTextDidChange();
    if (currentSearchText_.isEmpty()) requestSearchPresentation(Collapse{false});
}

void MainWindowToolbarController::cancelSearchPresentationAndFocusWork() {
    searchPresentationScheduler_.cancel();
    searchFocusVerificationScheduler_.cancel();
}

bool MainWindowToolbarController::routeSearchKey(QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress) return false;
    const bool activatePending =
        pendingSearchPresentation_ && std::holds_alternative<Activate>(*pendingSearchPresentation_);
    if (!activatePending && !nativeSearchFocusCommitIsPending_) return false;
    const auto modifiers = event.modifiers() & toolbarModifiers;
    if (modifiers == Qt::NoModifier && (event.key() == Qt::Key_Escape || event.text() == QStringLiteral("\x1b"))) {
        requestSearchPresentation(Collapse{true});
        return true;
    }
    if (modifiers & Qt::ControlModifier) {
        switch (event.key()) {
            case Qt::Key_F:
            case Qt::Key_Q:
            case Qt::Key_W:
            case Qt::Key_H:
            case Qt::Key_M:
                return false;
            default:
                break;
        }
    }
    if (activatePending && !nativeSearchFocusCommitIsPending_ && hasFieldFocus()) {
        pendingSearchPresentation_.reset();
        searchPresentationScheduler_.cancel();
        if (deferredSearchKeyEvents_.empty()) return false;
        deferredSearchKeyEvents_.emplace_back(static_cast<QKeyEvent*>(event.clone()));
        replayDeferredSearchKeys();
        return true;
    }
    deferredSearchKeyEvents_.emplace_back(static_cast<QKeyEvent*>(event.clone()));
    if (nativeSearchFocusCommitIsPending_ && hasFieldFocus()) {
        confirmNativeSearchFocus();
    } else if (nativeSearchFocusCommitIsPending_) {
        searchFocusVerificationScheduler_.schedule([this] { verifyNativeSearchFocus(); });
    }
    return true;
}

void MainWindowToolbarController::replayDeferredSearchKeys() {
    if (deferredSearchKeyEvents_.empty()) return;
    auto events = std::move(deferredSearchKeyEvents_);
    deferredSearchKeyEvents_.clear();
    // Posted in the order typed; each passes the key monitor again.
    for (auto& event : events) {
        QWidget* target = searchField_ && searchField_->hasFocus() ? static_cast<QWidget*>(searchField_)
                                                                   : QApplication::focusWidget();
        if (!target) break;
        QCoreApplication::postEvent(target, event.release());
    }
}

}  // namespace tarvello
