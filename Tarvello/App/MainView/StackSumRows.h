#pragma once

#include <string>
#include <vector>

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QPainterPath>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/ProgramStartMarker.h"
#include "Tarvello/App/State/AppStateRecords.h"

class QPainter;

namespace tarvello {

// The bracket that ties child rows to the row above them: one vertical line
// with a branch per row and a dot at its top.
struct StackMixRail {
    static constexpr double pitch = 26;
    static constexpr double lineX = 20;
    static constexpr double branchEndX = 34;
    static constexpr double firstBranchY = 13;

    int rowCount = 0;

    // Line and branches in the rail's own coordinates; empty below one row.
    QPainterPath path() const;
    QRectF dot() const { return {18.5, 0, 3, 3}; }
    void paint(QPainter& painter, QPointF origin, const QColor& color) const;
};

// The common look of one child row: waveform icon, name, tinted background
// and border that leave the leading 30 points to the rail.
struct MixChildVisualRow {
    static constexpr double minimumHeight = 26;
    static constexpr double backgroundInset = 30;
    static constexpr double leadingInset = 40;
    static constexpr double trailingInset = 10;
    static constexpr double cornerRadius = 6;

    std::string name;
    QColor iconColor;
    QColor textColor;
    QColor fill;
    QColor borderColor;
    // Placed right after the name, which is offered the room first.
    std::optional<ProgramStartMarker> trailing;

    static QFont nameFont();
    // Where the name and the trailing marker lie inside `rect`.
    struct Layout {
        QRectF name;
        QRectF trailing;
    };
    Layout layout(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance = Appearance::light) const;
};

// The additional tracks of one stack, laid out by the audio list one list row
// per track under the main row, on one tinted panel with one rail.
struct StackAdditionalTracksGroup {
    static constexpr double topInset = 2;
    // Space below the group, before the list's own row spacing.
    static constexpr double bottomSpacing = 6;

    struct Row {
        AdditionalTrackRef ref;
        std::string name;
    };

    // Height of the list row that holds track `index` of `count` (without the list's spacing).
    static double rowExtent(int index, int count);
    // The 26-point band of track `index` inside its list row.
    static QRectF trackRect(const QRectF& listRow, int index, int count);

    struct Look {
        bool isSelected = false;
        bool isFocused = false;
        bool isHovering = false;
    };
    static MixChildVisualRow visualRow(const std::string& name, const Look& look, Appearance appearance);
    // Paints the part of the group's panel and rail that falls in this list
    // row, then the track's own row.
    static void paintRow(QPainter& painter, const QRectF& listRow, int index, int count, const std::string& name,
                         const Look& look, Appearance appearance);

    static const PaletteColor& rowWash();
    static const PaletteColor& indigoHover();
    static const PaletteColor& railLine();
};

// A capsule of one or two lines of text floated over a row: what a drop will
// do, or why it was refused. Takes no clicks.
class StackSumPill : public QWidget {
    Q_OBJECT
public:
    explicit StackSumPill(QWidget* parent);
    void setMessage(const QString& message);
    QString message() const { return message_; }
    QSize sizeHint() const override;
    // Top edge 10 points above `rowTop`, centred on `centreX`.
    void placeOver(double centreX, double rowTop);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF textRect(double width) const;
    QString message_;
};

}  // namespace tarvello
