#pragma once

#include <map>
#include <optional>

#include <QtCore/QMargins>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Preferences/PreferencePane.h"
#include "Tarvello/App/Preferences/PreferencesRules.h"

class QScrollArea;
class QScreen;
class QTabBar;
class QVariantAnimation;
class QWindow;

namespace tarvello {

// The settings window: nine tabs, one pane each. Only the selected pane
// exists; it is built afresh on every visit. The window is 620 points wide
// and as high as the pane has measured itself (a default until then); the
// scrolling AAF pane is held to the space the screen leaves below the
// window's top edge.
class PreferencesView : public QWidget {
    Q_OBJECT

public:
    static constexpr int paneWidth = 620;

    explicit PreferencesView(PreferencesEnvironment environment, QWidget* parent = nullptr);
    ~PreferencesView() override;

    PrefsTab selection() const { return selection_; }
    void select(PrefsTab tab);
    // The next or previous tab, round the ends.
    void selectNeighbour(int step);

    QTabBar* tabBar() const { return tabs_; }
    PreferencePane* currentPane() const { return pane_; }
    const std::map<PrefsTab, int>& measuredHeights() const { return measuredHeights_; }
    std::optional<int> availablePaneHeight() const { return availablePaneHeight_; }
    // The height the selected pane is given; the window follows it.
    int currentPaneHeight() const;
    int frameHeight() const;
    // The frame height shown now; differs from frameHeight() while animating.
    int shownFrameHeight() const { return shownHeight_; }

    void recordMeasuredHeight(std::optional<int> height);
    void updateAvailablePaneHeight();
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

    // Makes the pane of a tab; tests put their own in place.
    std::function<PreferencePane*(PrefsTab, const PreferencesEnvironment&)> makePane;
    static PreferencePane* makeStandardPane(PrefsTab tab, const PreferencesEnvironment& environment);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildPane();
    void tintTabIcons();
    void followFrameHeight();
    void applyFrameHeight(int height);
    void watchScreen(QScreen* screen);
    // Moves the window so that its frame, title bar included, lies on its screen's usable area.
    void keepFrameOnScreen();

    PreferencesEnvironment environment_;
    PrefsTab selection_ = PrefsTab::general;
    std::map<PrefsTab, int> measuredHeights_;
    std::optional<int> availablePaneHeight_;
    bool reduceMotion_;
    QTabBar* tabs_;
    QWidget* frame_;
    QScrollArea* scroller_ = nullptr;
    QPointer<PreferencePane> pane_;
    QPointer<QVariantAnimation> animation_;
    int shownHeight_ = 0;
    QPointer<QScreen> watchedScreen_;
    QPointer<QWindow> watchedWindow_;
    // The decoration the window was last fitted with.
    QMargins fittedMargins_;
};

}  // namespace tarvello
