#pragma once

#include <filesystem>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QString>

namespace tarvello {

// The hand-over of the keyboard between the drop zone and the inspector. Both
// sides only know these names, never each other.
inline constexpr const char* restoreDropZoneKeyboardFocusNotification = "Tarvello.RestoreDropZoneKeyboardFocus";
inline constexpr const char* focusDeduzEzuruCandidatesNotification = "Tarvello.FocusDeduzEzuruCandidates";
inline constexpr const char* focusDropZoneAudioLaneNotification = "Tarvello.FocusDropZoneAudioLane";
inline constexpr const char* scrollDeduzEzuruAudioNotification = "Tarvello.ScrollDeduzEzuruAudio";
inline constexpr const char* deduzEzuruUndoRestoredAudioFocusNotification = "Tarvello.DeduzEzuruUndoRestoredAudio";

// The process's one centre for them. Posting from another thread delivers on
// the main thread.
class FocusNotifications : public QObject {
    Q_OBJECT
public:
    static FocusNotifications& center();
    // `file` is the notification's URL object; none when it carries none.
    void post(const char* name, std::optional<std::filesystem::path> file = std::nullopt);

Q_SIGNALS:
    void posted(const QString& name, const std::optional<std::filesystem::path>& file);

private:
    FocusNotifications() = default;
};

}  // namespace tarvello
