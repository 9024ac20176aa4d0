#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include <QtCore/QObject>

#include "Tarvello/App/State/AppStateRecords.h"

namespace tarvello {

// One row of the drop zone's lanes that can be previewed; also the identity of
// a row in the picture lane.
class DropZonePreviewItem {
public:
    struct Assigned {
        std::filesystem::path videoURL;
        std::filesystem::path audioURL;
        friend bool operator==(const Assigned&, const Assigned&) = default;
        friend auto operator<=>(const Assigned&, const Assigned&) = default;
    };
    enum class Case { video = 0, audio = 1, assignedAudio = 2, additional = 3 };

    static DropZonePreviewItem video(std::filesystem::path url) { return DropZonePreviewItem(Video{std::move(url)}); }
    static DropZonePreviewItem audio(std::filesystem::path url) { return DropZonePreviewItem(Audio{std::move(url)}); }
    static DropZonePreviewItem assignedAudio(std::filesystem::path videoURL, std::filesystem::path audioURL) {
        return DropZonePreviewItem(Assigned{std::move(videoURL), std::move(audioURL)});
    }
    static DropZonePreviewItem additional(AdditionalTrackRef ref) { return DropZonePreviewItem(std::move(ref)); }

    Case kind() const { return static_cast<Case>(value_.index()); }
    // The picture of a picture row or of an assigned audio; none otherwise.
    std::optional<std::filesystem::path> videoURL() const;
    // The file of an audio row, the audio of an assigned audio; none otherwise.
    std::optional<std::filesystem::path> audioURL() const;
    const AdditionalTrackRef* additionalRef() const { return std::get_if<AdditionalTrackRef>(&value_); }
    // What a preview shows: the audio of an assignment, the additional track of a stack row.
    const std::filesystem::path& previewURL() const;
    // Case number first, then the URLs in their order.
    std::size_t hash() const;

    friend bool operator==(const DropZonePreviewItem&, const DropZonePreviewItem&) = default;
    friend auto operator<=>(const DropZonePreviewItem&, const DropZonePreviewItem&) = default;

private:
    struct Video {
        std::filesystem::path url;
        friend bool operator==(const Video&, const Video&) = default;
        friend auto operator<=>(const Video&, const Video&) = default;
    };
    struct Audio {
        std::filesystem::path url;
        friend bool operator==(const Audio&, const Audio&) = default;
        friend auto operator<=>(const Audio&, const Audio&) = default;
    };
    using Value = std::variant<Video, Audio, Assigned, AdditionalTrackRef>;
    explicit DropZonePreviewItem(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The row the drop zone has selected for preview. Writes of an equal value
// are silent; `revealRequestID` only ever moves on by one.
class DropZonePreviewSelection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::optional<DropZonePreviewItem>& item() const { return item_; }
    void setItem(std::optional<DropZonePreviewItem> item);
    std::uint64_t revealRequestID() const { return revealRequestID_; }
    // Asks the lane that shows the item to scroll it into view.
    void requestReveal();

Q_SIGNALS:
    void itemChanged();
    void revealRequested(std::uint64_t revealRequestID);

private:
    std::optional<DropZonePreviewItem> item_;
    std::uint64_t revealRequestID_ = 0;
};

}  // namespace tarvello

template <>
struct std::hash<tarvello::DropZonePreviewItem> {
    std::size_t operator()(const tarvello::DropZonePreviewItem& item) const noexcept { return item.hash(); }
};
