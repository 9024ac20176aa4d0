#pragma once

#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace tarvello {

// The small turning arc the plug-in windows show while something is under way
// whose end they cannot tell (a scan); it turns only while shown.
class InsertsSpinner : public QWidget {
public:
    explicit InsertsSpinner(int size = 16, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    QVariantAnimation* turn_;
};

}  // namespace tarvello
