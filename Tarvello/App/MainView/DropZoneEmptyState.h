#pragma once

#include <chrono>
#include <functional>

#include <QtCore/QElapsedTimer>
#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

namespace tarvello {

// The invitation of an empty workspace: a line of text in a dashed outline.
// A triple click with Alt or Super held asks for the game behind it.
class DropZoneEmptyState : public QWidget {
    Q_OBJECT
public:
    explicit DropZoneEmptyState(QWidget* parent = nullptr);

    // The modifiers held now (tests give their own).
    std::function<Qt::KeyboardModifiers()> currentModifiers;
    // Counts a press at `position`; true on the third of a quick series.
    bool countPress(QPoint position);
    // Whether a triple click made with these modifiers held opens the game.
    static bool opensGame(Qt::KeyboardModifiers held);
    // Whether a game can start; assistive technology is offered the start only then.
    std::function<bool()> gameAvailable = [] { return false; };
    // The name of the accessibility action that starts the game.
    static QString startGameAction();
    // Laid over the whole drop zone, it draws its outline this far inside,
    // where the game stands.
    static constexpr double margin = 16;

Q_SIGNALS:
    void gameRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QElapsedTimer lastPress_;
    QPoint lastPosition_;
    int presses_ = 0;
};

}  // namespace tarvello
