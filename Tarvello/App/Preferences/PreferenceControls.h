#pragma once

#include <functional>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QWidget>

class QAbstractButton;
class QButtonGroup;

namespace tarvello {

// A small round button drawn by its owner: a square of `side`, flat until
// pointed at, with the text of `hintKey` as its tooltip and accessible name.
class MarkButton : public QToolButton {
public:
    MarkButton(int side, const char* hintKey);
};

// A value offered by a control, with its visible title.
struct ChoiceOption {
    QString value;
    QString title;
};

// One segment of a picker: a screen reader reads it as a radio button of the
// group its picker names.
class PickerSegment : public QToolButton {
    Q_OBJECT

public:
    using QToolButton::QToolButton;
};

// A row of joined segments, one per option, on a rounded field; the segment
// whose value is stored is pressed. Choosing another writes its value. It is
// one radio group to the keyboard: Tab stops at the pressed segment (the first
// when none is) and the arrows choose the one beside it.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    SegmentedPicker(std::vector<ChoiceOption> options, std::function<QString()> get,
                    std::function<void(const QString&)> set, const QString& accessibleName, QWidget* parent = nullptr);

    // Presses the segment of the stored value; none when it matches no option.
    void refresh();
    // The pressed segment's position; -1 when none is pressed.
    int selectedIndex() const;
    QAbstractButton* segment(int index) const;
    int count() const { return static_cast<int>(options_.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void choose(int index);

    std::vector<ChoiceOption> options_;
    std::function<QString()> get_;
    std::function<void(const QString&)> set_;
    QButtonGroup* buttons_;
};

// Up and down arrows that step a number within a range. The value is shown by
// the caller, beside it.
class StepperControl : public QWidget {
    Q_OBJECT

public:
    StepperControl(double minimum, double maximum, double step, std::function<double()> get,
                   std::function<void(double)> set, const QString& accessibleName, QWidget* parent = nullptr);

    void stepUp();
    void stepDown();
    // Follows the stored value (the arrows stop at the ends).
    void refresh();
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

private:
    void stepBy(double delta);

    double minimum_;
    double maximum_;
    double step_;
    std::function<double()> get_;
    std::function<void(double)> set_;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace tarvello
