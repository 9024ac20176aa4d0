#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

class QMenu;

namespace tarvello {

class AppState;

// What the matching badge shows, from the state alone.
struct DeduzEzuruBadgeLook {
    bool shown = false;
    bool paused = false;
    bool spinner = false;
    std::string subtitle;
    double opacity = 1;
    std::string accessibilityLabel;
    bool unassignAllEnabled = false;
    static DeduzEzuruBadgeLook of(const AppState& state);
    // The subtitle for the pause flag and the count of cloud files being made local.
    static std::string subtitleFor(bool paused, std::int64_t cloudLoading);
    friend bool operator==(const DeduzEzuruBadgeLook&, const DeduzEzuruBadgeLook&) = default;
};

// The strip above the lanes while matching has a choice to make: whether it
// runs, is paused or waits for files, and, from its context menu, pause or
// resume, unassign all and end.
class DeduzEzuruBadge : public QWidget {
    Q_OBJECT
public:
    explicit DeduzEzuruBadge(AppState& state, QWidget* parent = nullptr);

    const DeduzEzuruBadgeLook& look() const { return look_; }
    // The context menu as it stands now; the caller owns it.
    QMenu* makeMenu(QWidget* parent);
    // Ends the automation as one undo step, when there is a choice and it has not ended.
    void endAutomation();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void refresh();

    AppState& state_;
    DeduzEzuruBadgeLook look_;
    int spinTimer_ = 0;
    int spinPhase_ = 0;
};

}  // namespace tarvello
