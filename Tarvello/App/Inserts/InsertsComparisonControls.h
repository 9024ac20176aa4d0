#pragma once

#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QMenu;
class QPushButton;
class QToolButton;

namespace tarvello {

class InsertsStore;
class PostInsertsPlayerController;

// The player whose window is open, if any: the comparison controls of other
// windows reach its automatic switching through it.
QPointer<PostInsertsPlayerController>& activePostInsertsPlayer();

// The intervals of automatic A/B switching, in seconds.
inline constexpr double automaticComparisonIntervals[] = {2, 4, 8, 15, 30};

// Fills `menu` with the rarer comparison commands for the store's state now.
void fillInsertsComparisonMenu(QMenu& menu, InsertsStore& store, PostInsertsPlayerController* player);

// The A/B switch: "A/B" creates chain B; with B, two segments (X and Y while
// blind) and optionally the menu button.
class InsertsComparisonSwitch : public QWidget {
    Q_OBJECT
public:
    InsertsComparisonSwitch(std::shared_ptr<InsertsStore> store, bool showsMenuButton, bool borderedCreate,
                            QWidget* parent = nullptr);

    QPushButton* createButton() const { return create_; }
    // The segments left to right.
    QPushButton* segment(int index) const { return index == 0 ? first_ : second_; }
    QToolButton* menuButton() const { return menu_; }
    // The segmented picker that holds the two segments.
    QWidget* segments() const { return segments_; }
    void refresh();
    // Opens the comparison menu (also the context menu); none without chain B.
    QMenu* popupMenu(const QPoint& globalPosition);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::shared_ptr<InsertsStore> store_;
    std::shared_ptr<void> observation_;
    bool showsMenuButton_;
    QPushButton* create_ = nullptr;
    QWidget* segments_ = nullptr;
    QPushButton* first_ = nullptr;
    QPushButton* second_ = nullptr;
    QToolButton* menu_ = nullptr;
};

// Stands in for the slot list during a blind comparison.
class InsertsBlindPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit InsertsBlindPlaceholder(std::shared_ptr<InsertsStore> store, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<InsertsStore> store_;
};

// The "ear" symbol of the blind placeholder.
class InsertsEarSymbol : public QWidget {
    Q_OBJECT
public:
    explicit InsertsEarSymbol(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarvello
