#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace tarvello {

// A checkbox whose label wraps: a check box cannot break its own text, so the
// text is a word-wrapped label beside it that toggles it on a click. The box
// keeps the name and help for accessibility; the line grows with the label.
class NameShiftCheckLine : public QWidget {
public:
    // `secondary` follows the title in the secondary text colour; may be empty.
    NameShiftCheckLine(const QString& title, const QString& secondary, const QString& help, QWidget* parent = nullptr);

    QCheckBox* box() const { return box_; }
    QLabel* label() const { return label_; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // The height the label needs at the line's present width: the settings
    // around it do not ask for heights by width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showText();

    QString title_;
    QString secondary_;
    QCheckBox* box_;
    QLabel* label_;
};

}  // namespace tarvello
