#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Tarvello/App/NameShift/NameShiftTokenMenus.h"
#include "Tarvello/NameShift/NameShiftRules.h"

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace tarvello {

class NameShiftPatternField;

// What the window's menus hand to the pattern field; the field installs the
// handler once it exists, and nothing happens before.
struct NameShiftPatternFieldController {
    std::function<void(const std::string&)> insertHandler;
};

// The rebuild mode's one row: the pattern field with its add-token menu and,
// under them, the hint or the problems of the pattern.
class NameShiftPatternSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int labelWidth = 132;

    explicit NameShiftPatternSection(NameShiftPatternFieldController& controller, QWidget* parent = nullptr);
    ~NameShiftPatternSection() override;

    // The field reloads only when the text differs, so the caret and undo stay while typing.
    void setPattern(const std::string& pattern);
    void setProblems(const std::vector<NameShiftPatternProblem>& problems);
    void setAvailableTokens(const NameShiftTokenSet& available);
    // Out of effect the field is drawn faded; the editor disables the section.
    void setInEffect(bool inEffect);
    void setDate(std::chrono::system_clock::time_point date);

    // Hands the text to the field's handler, when it has installed one.
    void insertIntoPattern(const std::string& text);

    NameShiftPatternField* field() const { return field_; }
    QToolButton* addTokenButton() const { return addButton_; }
    QMenu* addTokenMenu() const;
    // The texts the feedback area shows now: problems, or the hint alone.
    QStringList feedbackTexts() const;

    static QString problemText(const NameShiftPatternProblem& problem);
    static QString placeholderText(std::chrono::system_clock::time_point date);

Q_SIGNALS:
    void patternEdited(const QString& pattern);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildMenu();
    void updatePlaceholder();

    NameShiftPatternFieldController& controller_;
    QWidget* frame_;
    NameShiftPatternField* field_;
    QLabel* placeholder_;
    QToolButton* addButton_;
    QWidget* feedback_;
    QVBoxLayout* feedbackLayout_;
    NameShiftTokenSet available_;
    std::chrono::system_clock::time_point date_ = std::chrono::system_clock::now();
};

}  // namespace tarvello
