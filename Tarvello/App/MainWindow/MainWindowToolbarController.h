/*
 * Declares the main window's toolbar, its small widgets and the controller that ties them to the
 * window. The configurator pushes state in through plain fields and calls, and hears of clicks and
 * typed text through the std::function members. A change to the trailing reserve or to the
 * search's presentation can be kept as a pending intent and committed later through a run loop
 * scheduler. Whether the window's frame is moving is asked of a MainWindowGeometryActivity, which
 * the configurator sets and clears.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"
#include "Tarvello/App/MainWindow/MainWindowGeometryActivity.h"


namespace tarvello {

// The search field takes the controller by reference and the controller holds the field, so one of
// the two has to be named before it is defined.
class MainWindowToolbarController;

// The transparent strip at the toolbar's trailing end, as wide as the part of
// the window beyond the main workspace; clicks on it reach the title bar.
class MainWindowTitlebarReserveView : public QWidget {
public:
    explicit MainWindowTitlebarReserveView(QWidget* parent = nullptr);
    double reserveWidth() const { return width_; }
    void setReserveWidth(double width);

private:
    double width_ = 0;
};

// Holds the two panel buttons; its empty area lets clicks through to the toolbar.
class MainWindowPanelsContainerView : public QWidget {
public:
    explicit MainWindowPanelsContainerView(QWidget* parent = nullptr);
};

// A flat panel button with a soft rounded highlight while the pointer is over it.
class NotesStylePanelToolbarButton : public QToolButton {
public:
    enum class Glyph { inspector, jobList };
    NotesStylePanelToolbarButton(Glyph glyph, QWidget* parent);
    bool pointerIsInside() const { return pointerIsInside_; }
    void setTint(const QColor& color);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Glyph glyph_;
    bool pointerIsInside_ = false;
    QColor tint_;
};

// The search field of the toolbar; Return and Escape are its own.
class MainWindowToolbarSearchField : public QLineEdit {
public:
    explicit MainWindowToolbarSearchField(MainWindowToolbarController& controller, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Becomes null if the controller is destroyed before the field, so the field can test it where
    // a stored reference would dangle.
    QPointer<MainWindowToolbarController> controller_;
};

// The main window's toolbar: the panel buttons, a stretch, the search (a
// compact button or the full field) and the trailing reserve. One controller
// per window; it also carries the search's expand, focus and collapse rules.
class MainWindowToolbarController : public QObject {
public:
    // Carries no width, unlike the three intents after it, so the width has to be worked out when
    // the commit runs.
    struct Windowed { bool force = false; };
    // The width here is the window's, not the reserve's: the configurator passes the width of the
    // frame its panel animation ended on.
    struct Coordinated { double targetWindowWidth = 0; bool force = false; };
    // Here the configurator passes the trailing panel's width as it is, because a full-screen
    // window does not widen for its panels.
    struct FullScreen { double width = 0; bool force = false; };
    struct Direct { double width = 0; bool forceSetter = false; };
    using ReserveCommitIntent = std::variant<Windowed, Coordinated, FullScreen, Direct>;

    struct Collapse { bool clearingText = false; };
    // Empty types serve as variant alternatives. The variant holds one of them at a time, so a
    // request to focus the search and one to reveal it without focus cannot both be pending.
    struct Activate {};
    struct RevealWithoutFocus {};
    using SearchPresentationIntent = std::variant<Collapse, Activate, RevealWithoutFocus>;

    static constexpr const char* toolbarIdentifier = "app.tarvello.main-window-toolbar";
    static constexpr const char* panelsItemIdentifier = "app.tarvello.toolbar.panels";
    static constexpr const char* compactSearchItemIdentifier = "app.tarvello.toolbar.search.compact";
    static constexpr const char* searchItemIdentifier = "app.tarvello.toolbar.search";
    static constexpr const char* searchFieldIdentifier = "tarvello-main-search-field";
    static constexpr double panelButtonWidth = 33.5;
    static constexpr double panelButtonHeight = 28;
    // Two buttons of 33.5 take 67, which leaves 10.5 for the space between and around them. A
    // change to the button width has to be carried over here by hand.
    static constexpr double panelContainerWidth = 77.5;

    explicit MainWindowToolbarController(QObject* parent = nullptr);
    ~MainWindowToolbarController() override;

    // The configurator calls this when it adopts a window and pairs it with detach() in its
    // teardown. Later workspace widths arrive through applyMainWorkspaceWidth().
    void installToolbar(QMainWindow* window, double mainWorkspaceWidth);
    // Must cope with no toolbar being installed: the configurator's destructor reaches it even if
    // no window was adopted or the window was already detached.
    void detach();
    static MainWindowToolbarController* controllerFor(const QWidget* window);

    // Whether the window's frame is moving, asked of its owner (the
    // configurator); without one nothing moves. Not owned.
    void setGeometryActivity(const MainWindowGeometryActivity* activity) { geometry_ = activity; }

    // Inputs set by the configurator.
    std::function<void()> onToggleJobs;
    std::function<void()> onToggleInspector;
    std::function<void(const QString&)> onSearchTextChange;
    // The configurator copies these three from its inputs in syncToolbar(). Setting them draws
    // nothing by itself, so setJobsButtonShown() and refreshPanelButtons() have to follow.
    bool shouldShowJobs = false;
    bool jobsAreVisible = false;
    bool inspectorIsVisible = false;

    void refreshPanelButtons();
    void setJobsButtonShown(bool shown);
    void applyMainWorkspaceWidth(double width);

    // The trailing reserve.
    void requestWindowedReserveCommit(bool force);
    // An empty result means that the reserve takes no part in the animation. The configurator then
    // uses a duration of 0 if the window already stands at its target.
    std::optional<MainWindowCoordinatedFrameSinkTransition> coordinatedReserveFrame(double targetWindowWidth);
    void requestCoordinatedReserveCommit(double targetWindowWidth, bool force);
    // The configurator passes force = true after a full-screen transition and false when just the
    // panels changed.
    void setFullScreenReserveIntent(double width, bool force);
    void runReserveCommit();
    // Called when the user starts resizing, and after full screen is left, before a new windowed
    // commit is requested.
    void cancelReserveCommit();
    void liveResizeDidEnd();
    // Called on the way into and out of full screen. A completed change is followed by
    // restoreSearchFocusAfterTitlebarTransition(), a failed exit by titlebarTransitionDidEnd().
    void titlebarTransitionWillBegin();
    void titlebarTransitionDidEnd();
    void restoreSearchFocusAfterTitlebarTransition();
    double windowedReserveWidth(double windowWidth) const;

    // The search.
    void activateSearch();
    bool routeSearchKey(QKeyEvent& event);
    void collapseSearchIfEmpty();
    void abandonNativeSearchFocus();
    // Takes text from the configurator's inputs; onSearchTextChange carries text the other way.
    void applySearchText(const QString& text);
    void scheduleSearchPresentationCommit();
    void cancelSearchPresentationAndFocusWork();

    // From the field.
    void searchFieldTextDidChange();
    void searchFieldDidBeginEditing();
    void searchFieldDidEndEditing();
    void searchFieldCancel();
    void searchFieldClearButtonClicked();

    // Read-outs.
    QToolBar* toolbar() const { return toolbar_; }
    QMainWindow* window() const { return window_; }
    MainWindowToolbarSearchField* searchField() const { return searchField_; }
    QToolButton* compactSearchButton() const { return compactSearchButton_; }
    NotesStylePanelToolbarButton* inspectorButton() const { return inspectorButton_; }
    NotesStylePanelToolbarButton* jobsButton() const { return jobsButton_; }
    MainWindowTitlebarReserveView* trailingReserve() const { return trailingReserve_; }
    double stableWorkspaceWidth() const { return stableWorkspaceWidth_; }
    bool searchIsExpanded() const { return searchIsExpanded_; }
    bool nativeSearchFocusCommitIsPending() const { return nativeSearchFocusCommitIsPending_; }
    const QString& currentSearchText() const { return currentSearchText_; }
    const std::optional<ReserveCommitIntent>& pendingReserveCommitIntent() const { return pendingReserveCommitIntent_; }
    const std::optional<SearchPresentationIntent>& pendingSearchPresentation() const { return pendingSearchPresentation_; }
    std::size_t deferredKeyCount() const { return deferredSearchKeyEvents_.size(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isWindowGeometryTransitionActive() const {
        return geometry_ && geometry_->isWindowGeometryTransitionActive();
    }
    // Narrower than the check above, which in the configurator also holds during startup, panel
    // changes and full-screen transitions.
    bool userLiveResizeIsActive() const { return geometry_ && geometry_->isUserLiveResizeActive(); }
    double scale() const;
    double roundToDevicePixel(double value) const;
    bool windowIsFullScreen() const;
    bool hasFieldFocus() const;
    // Moves what the window holds behind the top bar in the keyboard's order.
    void putToolbarFirstInTabOrder();
    bool canCommitSearchPresentation() const;
    void scheduleWindowedReserveCommit(bool force);
    void applyReserveWidth(double width, bool force);
    void applyFullScreenReserveWidth(double width, bool force);
    void removeObservers();
    void cancelPendingWork();
    void buildItems();
    void updateSearchItemVisibility();
    void runSearchPresentationCommit();
    void requestSearchPresentation(SearchPresentationIntent intent);
    void beginNativeSearchActivation();
    void commitNativeSearchFocus();
    void verifyNativeSearchFocus();
    void confirmNativeSearchFocus();
    bool searchHostIsUnavailable() const;
    void revealSearchWithoutFocus();
    void collapseSearch(bool clearingText);
    void syncSearchPresentationToText();
    void replayDeferredSearchKeys();
    void dropDeferredKeys() { deferredSearchKeyEvents_.clear(); }

    // A plain pointer that does not clear itself. The configurator's destructor sets it to null,
    // because that object is going away.
    const MainWindowGeometryActivity* geometry_ = nullptr;
    QPointer<QMainWindow> window_;
    QPointer<QToolBar> toolbar_;
    std::vector<QMetaObject::Connection> observers_;
    QPointer<MainWindowPanelsContainerView> panelsContainer_;
    QPointer<NotesStylePanelToolbarButton> inspectorButton_;
    QPointer<NotesStylePanelToolbarButton> jobsButton_;
    QPointer<QToolButton> compactSearchButton_;
    QPointer<MainWindowToolbarSearchField> searchField_;
    // Unlike the widget members these are plain pointers: they start as null and do not become
    // null when an action is deleted.
    QAction* compactSearchAction_ = nullptr;
    QAction* searchAction_ = nullptr;
    QPointer<MainWindowTitlebarReserveView> trailingReserve_;
    MainRunLoopCommitScheduler trailingReserveScheduler_{MainRunLoopCommitScheduler::Activity::afterWaiting};
    MainRunLoopCommitScheduler searchPresentationScheduler_{MainRunLoopCommitScheduler::Activity::afterWaiting};
    // The two commit schedulers above use afterWaiting and this one beforeWaiting, so a focus
    // check runs in a different phase of the run loop from the commits.
    MainRunLoopCommitScheduler searchFocusVerificationScheduler_{MainRunLoopCommitScheduler::Activity::beforeWaiting};
    int failedNativeSearchFocusVerifications_ = 0;
    bool reserveMutationIsActive_ = false;
    // Has room for one request, not a queue, so two wishes for the reserve cannot be pending side
    // by side.
    std::optional<ReserveCommitIntent> pendingReserveCommitIntent_;
    std::optional<SearchPresentationIntent> pendingSearchPresentation_;
    bool nativeSearchFocusCommitIsPending_ = false;
    // Owns its events. Qt's own event object is not valid beyond its handler, so a key kept for
    // later needs an object of its own.
    std::vector<std::unique_ptr<QKeyEvent>> deferredSearchKeyEvents_;
    QString currentSearchText_;
    double stableWorkspaceWidth_ = 824;
    bool searchIsExpanded_ = false;
    bool searchShouldRestoreFocusAfterTitlebarTransition_ = false;
};

}  // namespace tarvello
