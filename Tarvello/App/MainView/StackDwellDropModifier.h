#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>

#include "Tarvello/App/State/AppState.h"

class QMimeData;
class QTimer;
class QWidget;

namespace tarvello {

class LinkDropFeedback;
class StackSumPill;

// Makes the main rows of the audio list drop targets for their stacks. A drag
// that rests on a row for the dwell time arms it: a pill says what a drop will
// do and a drop adds the files, list rows or one picture's audio to the stack.
// A drop of files before that is an ordinary drop of new files; list rows are
// never taken before it. Refusals show as a pill for a while.
class StackDwellDropModifier : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds dwellTime{600};
    static constexpr std::chrono::milliseconds resultPillTime{1800};
    static constexpr double highlightCornerRadius = 8;

    // Where the main row of a file is drawn, in `host`'s coordinates; none when it is not shown.
    using RowRect = std::function<std::optional<QRect>(const std::filesystem::path&)>;

    // Pills float over `host`; the highlight lies in `rowLayer` (a child of host or host itself).
    StackDwellDropModifier(AppState& state, QWidget* host, QWidget* rowLayer, RowRect rowRect);

    // Shorter times for tests.
    void setTimes(std::chrono::milliseconds dwell, std::chrono::milliseconds resultPill);

    // Files or internal payloads: something a row may take.
    static bool carriesDroppable(const QMimeData& data);

    // A drag is over this main row now; none when it is over no main row.
    void setTargeting(const std::optional<std::filesystem::path>& target);
    // A drop on the row being targeted; false refuses it. Always disarms.
    bool drop(const QMimeData& data);

    std::optional<std::filesystem::path> target() const { return target_; }
    bool isArmed() const { return armed_; }
    std::optional<QString> hoverPill() const { return hoverPill_; }
    std::optional<QString> resultPill() const { return resultPill_; }
    std::int64_t successPulse() const { return successPulse_; }
    // The pill shown now (the result's before the hover's), or none.
    StackSumPill* visiblePill() const;
    LinkDropFeedback* feedback() const { return feedback_; }

    // What a drop on `target` will do, from the selection.
    QString pillMessage(const std::filesystem::path& target) const;
    static std::optional<std::string> message(StackSumStore::AddResult result);
    static std::optional<std::string> message(AppState::VideoToStackDropResult result);

    // Puts the pills and the highlight back over their rows (after scrolling or a new layout).
    void relayout();

private:
    void disarm();
    void arm();
    void showAddResult(StackSumStore::AddResult result, const std::filesystem::path& row);
    void showVideoResult(AppState::VideoToStackDropResult result, const std::filesystem::path& row);
    void showRefusal(const QString& message, const std::filesystem::path& row);
    void pulse(const std::filesystem::path& row);
    void placeFeedback(const std::optional<std::filesystem::path>& row);

    AppState& state_;
    QPointer<QWidget> host_;
    QWidget* frame_;
    LinkDropFeedback* feedback_;
    StackSumPill* hoverPillView_;
    StackSumPill* resultPillView_;
    RowRect rowRect_;
    QTimer* dwell_;
    std::chrono::milliseconds resultPillDuration_ = resultPillTime;

    std::optional<std::filesystem::path> target_;
    bool armed_ = false;
    std::optional<QString> hoverPill_;
    std::optional<QString> resultPill_;
    std::optional<std::filesystem::path> resultRow_;
    std::optional<std::filesystem::path> feedbackRow_;
    std::int64_t successPulse_ = 0;
};

}  // namespace tarvello
