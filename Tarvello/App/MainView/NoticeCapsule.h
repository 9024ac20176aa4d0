#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace tarvello {

class AppState;

// The state's passing notice, drawn over the drop zone: a capsule at the top
// centre that slides in from the top edge and goes when the state clears it.
// It never takes a click or a drop.
class NoticeCapsule : public QWidget {
    Q_OBJECT
public:
    static constexpr int topPadding = 12;
    static constexpr int horizontalPadding = 12;
    static constexpr int verticalPadding = 6;
    static constexpr int sideMargin = 16;
    static constexpr int slideMilliseconds = 220;

    NoticeCapsule(AppState& state, QWidget* parent);

    QString text() const { return text_; }
    // Places the capsule for the parent's current width.
    void place();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void follow();
    QSize capsuleSize() const;

    AppState& state_;
    QString text_;
    QVariantAnimation* slide_;
    double shown_ = 1;  // 0 above the top edge and clear, 1 in place
};

}  // namespace tarvello
