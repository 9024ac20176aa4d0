#pragma once

#include <string>

#include <QtWidgets/QWidget>

class QLabel;

namespace tarvello {

// The centred placeholder text of an empty panel: wraps when long and is read
// as one element.
class PanelEmptyState : public QWidget {
    Q_OBJECT
public:
    explicit PanelEmptyState(std::string titleKey, QWidget* parent = nullptr);

    const std::string& titleKey() const { return titleKey_; }
    QString text() const;
    // A text of the moment in place of the title.
    void setText(const QString& text);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyColors();

    std::string titleKey_;
    QLabel* label_;
};

}  // namespace tarvello
