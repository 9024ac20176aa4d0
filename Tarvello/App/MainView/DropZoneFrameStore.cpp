/*
 * Keeps a frame for each reporter token and derives from those the rectangle lists that hit tests
 * and band selection read. DropZoneFrameReporter holds one token and passes its frame to the tile
 * or the interaction side of the store, depending on whether it has a file. Tile changes go
 * through the token map and the per-file token set first; rebuildFrames then recomputes that
 * file's list, so queries read ready-made lists.
 */
#include "Tarvello/App/MainView/DropZoneFrameStore.h"

#include <algorithm>

namespace tarvello {

void DropZoneFrameStore::updateTile(const Token& token, const Path& url, const QRectF& frame) {
    if (const auto old = tileFrames_.find(token); old != tileFrames_.end() && old->second.url != url) {
        // The path is copied because erasing the entry destroys it while rebuildFrames still needs
        // it. A token moving from file A to B thus leaves A's list before it joins B's.
        const Path oldURL = old->second.url;
        if (const auto set = tokensByURL_.find(oldURL); set != tokensByURL_.end()) set->second.erase(token);
        tileFrames_.erase(old);
        rebuildFrames(oldURL);
    }
    tileFrames_[token] = TileFrame{url, frame};
    tokensByURL_[url].insert(token);
    rebuildFrames(url);
}

void DropZoneFrameStore::removeTile(const Token& token) {
    const auto entry = tileFrames_.find(token);
    if (entry == tileFrames_.end()) return;
    const Path url = entry->second.url;
    tileFrames_.erase(entry);
    if (const auto set = tokensByURL_.find(url); set != tokensByURL_.end()) set->second.erase(token);
    rebuildFrames(url);
}

void DropZoneFrameStore::updateInteraction(const Token& token, const QRectF& frame) {
    interaction_[token] = frame;
    interactionFrames_.clear();
    for (const auto& [_, rect] : interaction_) interactionFrames_.push_back(rect);
}

void DropZoneFrameStore::removeInteraction(const Token& token) {
    if (interaction_.erase(token) == 0) return;
    interactionFrames_.clear();
    for (const auto& [_, rect] : interaction_) interactionFrames_.push_back(rect);
}

void DropZoneFrameStore::rebuildFrames(const Path& url) {
    std::vector<QRectF> collected;
    if (const auto set = tokensByURL_.find(url); set != tokensByURL_.end())
        for (const Token& token : set->second)
            if (const auto tile = tileFrames_.find(token); tile != tileFrames_.end()) collected.push_back(tile->second.frame);
    // A file without frames keeps no key in either map, so a file shown twice drops to one frame
    // and then disappears.
    if (collected.empty()) {
        frames_.erase(url);
        tokensByURL_.erase(url);
    } else {
        frames_[url] = std::move(collected);
    }
}

bool DropZoneFrameStore::covers(const QPointF& point) const {
    auto holds = [&](const QRectF& rect) { return rect.contains(point); };
    if (std::any_of(interactionFrames_.begin(), interactionFrames_.end(), holds)) return true;
    return std::any_of(frames_.begin(), frames_.end(),
                       [&](const auto& entry) { return std::any_of(entry.second.begin(), entry.second.end(), holds); });
}

std::set<DropZoneFrameStore::Path> DropZoneFrameStore::filesCrossing(const QRectF& band) const {
    std::set<Path> hits;
    for (const auto& [url, rects] : frames_)
        if (std::any_of(rects.begin(), rects.end(), [&](const QRectF& rect) { return rect.intersects(band); }))
            hits.insert(url);
    return hits;
}

DropZoneFrameReporter::DropZoneFrameReporter(DropZoneFrameStore* store, std::optional<DropZoneFrameStore::Path> url)
    : store_(store), url_(std::move(url)) {}

// The store is held as a plain pointer, so unless it is null it must outlive the reporter.
DropZoneFrameReporter::~DropZoneFrameReporter() { unregister(); }

void DropZoneFrameReporter::setURL(std::optional<DropZoneFrameStore::Path> url) {
    if (url == url_) return;
    // A row turning into an interaction area (or back) leaves nothing of its old role behind.
    if (store_ && url_.has_value() != url.has_value()) {
        if (url_) store_->removeTile(token_);
        else store_->removeInteraction(token_);
    }
    // Between two files nothing is removed here; the old frame stays under the old file until the
    // next report lets updateTile move it.
    url_ = std::move(url);
}

void DropZoneFrameReporter::report(const QRectF& frame) {
    if (!store_) return;
    if (url_) store_->updateTile(token_, *url_, frame);
    else store_->updateInteraction(token_, frame);
}

void DropZoneFrameReporter::unregister() {
    if (!store_) return;
    // Both removals run whatever the current role, as each ignores a token it does not know.
    store_->removeTile(token_);
    store_->removeInteraction(token_);
}

}  // namespace tarvello
