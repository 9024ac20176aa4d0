#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvello {

// Keyboard focus among the candidate pictures of the inspector's unmatched
// audio. Entries are built lazily, so each registers its candidates while it
// exists; a move to an audio without a registration waits as a pending focus
// and asks the inspector to scroll that entry into view. Main thread only;
// no Qt, so that the rules run in plain tests.
class DeduzEzuruCandidateNavigation {
public:
    using URL = std::filesystem::path;

    struct Key {
        URL audioURL;
        URL videoURL;
        friend bool operator==(const Key&, const Key&) = default;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    struct GroupRegistration {
        std::int64_t order = 0;
        std::vector<URL> candidateURLs;
        bool isResolved = false;
        friend bool operator==(const GroupRegistration&, const GroupRegistration&) = default;
    };

    // The observed properties; a write of an equal value notifies nobody.
    enum class Property { focusedKey, isKeyboardEngaged, focusRequestID };

    static constexpr std::string_view scrollNotification = "Tarvello.ScrollDeduzEzuruAudio";
    static constexpr std::string_view restoreDropZoneFocusNotification = "Tarvello.RestoreDropZoneKeyboardFocus";

    // The panel's hooks: change notification and notification posting. Empty
    // hooks do nothing.
    std::function<void(Property)> onChange;
    std::function<void(std::string_view name, const std::optional<URL>& object)> post;

    const std::optional<Key>& focusedKey() const { return focusedKey_; }
    bool isKeyboardEngaged() const { return isKeyboardEngaged_; }
    std::uint64_t focusRequestID() const { return focusRequestID_; }
    const std::map<URL, GroupRegistration>& groups() const { return groups_; }
    const std::vector<URL>& audioOrder() const { return audioOrder_; }
    const std::optional<URL>& pendingFocusAudioURL() const { return pendingFocusAudioURL_; }
    int pendingDirection() const { return pendingDirection_; }
    const std::optional<URL>& scrollRequestAudioURL() const { return scrollRequestAudioURL_; }

    void registerGroup(const URL& audioURL, std::int64_t order, std::vector<URL> candidateURLs, bool isResolved);
    void unregisterGroup(const URL& audioURL, std::int64_t order);
    void focus(const Key& key, bool requestFocus);
    void setAudioOrder(std::vector<URL> order);
    std::vector<Key> orderedKeys() const;
    void move(int step);
    void focusGroup(const URL& audioURL, int direction);
    void focusNextGroup(std::size_t index, int direction);
    void requestScroll(const URL& audioURL);
    bool isRegisteredCandidate(const Key& key) const;
    void reset();
    void disengage();
    void enter();
    void focusAudio(const URL& audioURL);
    void advanceAfterAssignment(const URL& audioURL);

private:
    void setFocusedKey(std::optional<Key> key);
    void engage();
    void requestFocus();
    std::optional<std::size_t> indexInOrder(const URL& audioURL) const;
    void changed(Property property) {
        if (onChange) onChange(property);
    }

    std::optional<Key> focusedKey_;
    bool isKeyboardEngaged_ = false;
    std::uint64_t focusRequestID_ = 0;
    std::map<URL, GroupRegistration> groups_;
    std::vector<URL> audioOrder_;
    std::optional<URL> pendingFocusAudioURL_;
    int pendingDirection_ = 1;
    std::optional<URL> scrollRequestAudioURL_;
};

}  // namespace tarvello
