/*
 * Answers for a row by testing which alternative its variant holds, and keeps the selected row in
 * an object that signals changes. The optional getters copy a path out or give nothing, while
 * previewURL has a path for each of the four kinds. Selecting and revealing signal separately, so
 * a row that stays selected can be revealed again.
 */
#include "Tarvello/App/MainView/DropZonePreviewItem.h"

namespace tarvello {

std::optional<std::filesystem::path> DropZonePreviewItem::videoURL() const {
    if (const auto* v = std::get_if<Video>(&value_)) return v->url;
    if (const auto* a = std::get_if<Assigned>(&value_)) return a->videoURL;
    return std::nullopt;
}

std::optional<std::filesystem::path> DropZonePreviewItem::audioURL() const {
    if (const auto* a = std::get_if<Audio>(&value_)) return a->url;
    if (const auto* a = std::get_if<Assigned>(&value_)) return a->audioURL;
    return std::nullopt;
}

// The reference points into this item: it dies with the item or its reassignment.
const std::filesystem::path& DropZonePreviewItem::previewURL() const {
    if (const auto* v = std::get_if<Video>(&value_)) return v->url;
    if (const auto* a = std::get_if<Audio>(&value_)) return a->url;
    if (const auto* a = std::get_if<Assigned>(&value_)) return a->audioURL;
    return std::get<AdditionalTrackRef>(value_).additionalTrack;
}

std::size_t DropZonePreviewItem::hash() const {
    // Seeding with the case number lets a video and an audio row of the same path hash apart, as
    // operator== tells them apart.
    std::size_t seed = std::hash<std::size_t>{}(value_.index());
    const auto feed = [&](const std::filesystem::path& url) { seed = combineHash(seed, std::filesystem::hash_value(url)); };
    if (const auto* v = std::get_if<Video>(&value_)) feed(v->url);
    else if (const auto* a = std::get_if<Audio>(&value_)) feed(a->url);
    else if (const auto* a = std::get_if<Assigned>(&value_)) {
        feed(a->videoURL);
        feed(a->audioURL);
    } else {
        const auto& ref = std::get<AdditionalTrackRef>(value_);
        feed(ref.mainTrack);
        feed(ref.additionalTrack);
    }
    return seed;
}

void DropZonePreviewSelection::setItem(std::optional<DropZonePreviewItem> item) {
    if (item_ == item) return;
    item_ = std::move(item);
    Q_EMIT itemChanged();
}

void DropZonePreviewSelection::requestReveal() {
    ++revealRequestID_;  // unsigned: wraps
    Q_EMIT revealRequested(revealRequestID_);
}

}  // namespace tarvello
