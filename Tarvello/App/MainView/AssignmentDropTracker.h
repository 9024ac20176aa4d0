#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QObject>

#include "Tarvello/App/MainView/AssignmentDragTracking.h"

namespace tarvello {

class AppState;

// Follows one drag of audio over the picture tiles and carries out its drop.
// A tile whose drop applies to one picture is armed at once; one that applies
// to a selection of several only after the drag rested on it for the dwell.
// A leave takes effect after a short delay, so a drop delivered meanwhile
// still finds the tile armed.
class AssignmentDropTracker : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds dwellTime{600};
    static constexpr std::chrono::milliseconds leaveDelay{300};
    // delay, context (the timer dies with it), action.
    using Timer = std::function<void(std::chrono::milliseconds, QObject*, std::function<void()>)>;
    using Path = std::filesystem::path;
    using Folge = ZuweisungsZielverfolgung::Folge;

    // What a drop carries: the local files it names, and its text when it has one.
    struct Payload {
        std::vector<Path> files;
        bool hasFileItems = false;
        std::optional<std::string> text;
    };

    explicit AssignmentDropTracker(AppState& state, QObject* parent = nullptr);

    // Both timers (tests give their own); the yield before a drop's work stays a main-loop turn.
    void setTimer(Timer timer) { timer_ = std::move(timer); }

    // The drag entered (true) or left (false) the tile of `video`.
    Folge updateAssignmentTarget(bool isTargeted, const Path& video);
    // The tile's drop; true accepts it.
    bool performAssignmentDrop(const Payload& payload, const Path& video);
    void finishAssignmentGesture(const Path& video, bool success, AssignmentGestureGeneration generation);

    const AssignmentDropGesture& gesture() const { return gesture_; }
    bool dwellRunning() const { return dwellTask_.has_value(); }
    bool leaveRunning() const { return leaveTask_.has_value(); }
    const std::optional<Path>& successfulLinkVideoURL() const { return successfulLinkVideoURL_; }
    std::int64_t successfulLinkSequence() const { return successfulLinkSequence_; }

Q_SIGNALS:
    // The hovered or armed tile changed.
    void trackingChanged();
    // A drop assigned audio to `video`; the tile flashes.
    void linked(const std::filesystem::path& video, std::int64_t sequence);

private:
    void setTracking(const ZuweisungsZielverfolgung& tracking);
    void cancelDwell() { dwellTask_.reset(); }
    void cancelLeave() { leaveTask_.reset(); }
    std::uint64_t startTask(std::chrono::milliseconds delay, std::optional<std::uint64_t>& slot,
                            std::function<void()> body);
    void later(std::function<void()> work);
    void assignFiles(std::vector<Path> files, Path video, AssignmentGestureGeneration g, std::uint64_t m);
    void assignAudioRow(std::optional<Path> audio, Path video, AssignmentGestureGeneration g, std::uint64_t m);

    AppState& state_;
    Timer timer_;
    AssignmentDropGesture gesture_;
    // The ids of the running timers; a timer whose id is no longer here was cancelled.
    std::optional<std::uint64_t> dwellTask_;
    std::optional<std::uint64_t> leaveTask_;
    std::uint64_t nextTask_ = 0;
    std::optional<Path> successfulLinkVideoURL_;
    std::int64_t successfulLinkSequence_ = 0;
};

}  // namespace tarvello
