#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

// The symbol of an evidence state: "checkmark.circle", "minus.circle" or
// "exclamationmark.triangle".
std::string_view evidenceSymbolName(MatchEvidenceState state);
// Amber ink where the evidence keeps the matcher from assigning on its own,
// the secondary ink otherwise; the state does not colour it.
const PaletteColor& evidenceIconColor(const MatchEvidence& evidence);

// One evidence line: a state icon, the kind's title, the detail and, where it
// blocks automatic assignment, a note saying so. One accessibility element.
class MatchEvidenceRow : public QWidget {
    Q_OBJECT
public:
    MatchEvidenceRow(MatchEvidence evidence, QWidget* parent);

    const MatchEvidence& evidence() const { return evidence_; }
    // The detail text's frame in this row's coordinates, at the current width.
    QRectF detailFrame() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Geometry {
        QRectF icon, title, detail, note;
        double height = 0;
    };
    Geometry geometry(double width) const;

    MatchEvidence evidence_;
};

// The evidence behind one pair, one line per item in the order given. Can
// report where the first line's detail lies in the widget that stands for an
// inspector row, so that the inspector can scroll it into view.
class MatchEvidenceView : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowSpacing = 5;

    using FrameCallback = std::function<void(const QRectF&)>;
    // Measures only when both the space and the callback are given.
    MatchEvidenceView(std::vector<MatchEvidence> evidence, QPointer<QWidget> firstDetailCoordinateSpace,
                      FrameCallback onFirstDetailFrame, QWidget* parent);

    const std::vector<MatchEvidence>& evidence() const { return evidence_; }
    const std::vector<MatchEvidenceRow*>& rows() const { return rows_; }
    bool measures() const { return firstDetailCoordinateSpace_ && static_cast<bool>(onFirstDetailFrame_); }
    // Reports the first detail frame when it differs from the last report.
    void reportFirstDetailFrame();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<MatchEvidence> evidence_;
    QPointer<QWidget> firstDetailCoordinateSpace_;
    FrameCallback onFirstDetailFrame_;
    std::vector<MatchEvidenceRow*> rows_;
    std::optional<QRectF> lastReported_;
};

}  // namespace tarvello
