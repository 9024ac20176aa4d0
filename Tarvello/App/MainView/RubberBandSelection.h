#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

class QAbstractScrollArea;
class QMouseEvent;
class QTimer;
class QWindow;

namespace tarvello {

class DropZoneFrameStore;

// A band dragged over empty space of the drop zone selects the rows and tiles
// it touches; Shift keeps what was selected at the press. Held beyond the top
// or bottom edge, the list under the pointer scrolls and what passes under the
// band stays selected. The overlay covers the drop zone and takes no mouse
// event: it watches them on their way through the window, which delivers each
// one unchanged to the content below.
class RubberBandSelection : public QWidget {
    Q_OBJECT
public:
    using Path = std::filesystem::path;
    using URLs = std::set<Path>;

    // Moving this far (or less) in both directions is still a click.
    static constexpr double threshold = 4;
    static constexpr double maxOverflow = 240;
    static constexpr double stepFactor = 0.45;
    static constexpr double minimumStep = 2;

    enum class Phase { idle, pressed, banding };

    RubberBandSelection(const DropZoneFrameStore* store, QWidget* parent);
    ~RubberBandSelection() override;

    void setBaseSelection(std::function<URLs()> base) { baseProvider_ = std::move(base); }
    void setOnSelect(std::function<void(const URLs&)> onSelect) { onSelect_ = std::move(onSelect); }
    void setOnClearEmpty(std::function<void()> onClearEmpty) { onClearEmpty_ = std::move(onClearEmpty); }

    Phase phase() const;
    std::optional<QRectF> currentRect() const { return currentRect_; }
    bool isAutoScrolling() const;
    // Points per tick for an overflow beyond the edge (negative: above it).
    static double autoScrollStep(double overflow);
    // One step of the auto-scroll timer.
    void autoScrollTick();
    // The list that auto-scroll moves now, if any.
    QAbstractScrollArea* scrollTarget() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void watchWindow();
    void unwatchWindow();
    void press(const QMouseEvent& event, const QPointF& point);
    void release();
    void reset();
    void updateBand(bool accumulate);
    void updateAutoScroll();
    void stopTimer();
    double overflow() const;
    bool isControlAt(const QPointF& windowPoint) const;
    void scroll(QAbstractScrollArea& area, double step);

    const DropZoneFrameStore* store_;
    std::function<URLs()> baseProvider_ = [] { return URLs{}; };
    std::function<void(const URLs&)> onSelect_ = [](const URLs&) {};
    std::function<void()> onClearEmpty_ = [] {};

    std::optional<QPointF> startPoint_;
    std::optional<QRectF> currentRect_;
    URLs baseSelection_;
    bool isBanding_ = false;
    QPointF lastCursor_;
    URLs bandAccumulated_;
    URLs lastHits_;
    QTimer* autoScrollTimer_;
    // The part of a step below a whole pixel, carried to the next tick.
    double scrollRemainder_ = 0;
    QPointer<QWindow> watched_;
};

}  // namespace tarvello
