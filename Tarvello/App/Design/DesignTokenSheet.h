#pragma once

#include <QtWidgets/QWidget>

namespace tarvello {

// Every palette colour, derived token and badge tone as labelled swatches on
// the window surface: a visual check of the design system in either appearance.
class DesignTokenSheet : public QWidget {
public:
    explicit DesignTokenSheet(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarvello
