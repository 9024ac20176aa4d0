#pragma once

#include <QFrame>
#include <chrono>
#include <functional>
#include <optional>

#include "Tarvello/NameShift/NameShiftEngine.h"

class QLabel;
class QCheckBox;
class QVBoxLayout;
class QRadioButton;

namespace tarvello {

// The small form under a chip: picks the variant of its token, or the start
// and width of a numbering. Every change goes straight to `update`; none
// removes the chip. There is nothing to confirm or cancel.
class NameShiftTokenSettingsView : public QFrame {
    Q_OBJECT
public:
    using Update = std::function<void(const std::optional<NameShiftEngine::Piece>&)>;

    NameShiftTokenSettingsView(const NameShiftEngine::Piece& piece, std::chrono::system_clock::time_point date,
                               Update update, QWidget* parent = nullptr);

    // The field binds the callback to the chip's place after making the form.
    void setUpdate(Update update) { update_ = std::move(update); }

private:
    void addNumbering(const NameShiftNumbering& numbering);
    void addChoices(const char* heading, const std::vector<NameShiftToken>& options, NameShiftToken current,
                    const std::function<QString(NameShiftToken)>& title);
    void addClock(NameShiftToken current);
    void applyNumbering();
    void applyTime();

    QVBoxLayout* layout_;
    std::chrono::system_clock::time_point date_;
    Update update_;
    std::int64_t start_ = 1;
    int width_ = 2;
    NameShiftToken timeStyle_ = NameShiftToken::time;
    bool timeRounded_ = false;
    QCheckBox* roundToFive_ = nullptr;
    std::vector<std::pair<NameShiftToken, QRadioButton*>> timeOptions_;
};

}  // namespace tarvello
