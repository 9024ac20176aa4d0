/*
 * Inspects a reference video at once and returns a closure that later swaps the result in for the
 * placeholder, provided the session is the same and no stop was requested.
 */
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

AppState::Apply AppState::finishReferenceVideoLoad(const Path& url, QUuid session, std::string placeholderID,
                                                   std::stop_token stop) {
    // The inspection never fails: an unreadable file still yields a file without facts.
    MediaFile inspected = MediaInspector::inspect(url, MediaKind::video, stop);
    return [inspected = std::move(inspected), session, placeholderID = std::move(placeholderID),
            stop](AppState& state) mutable {
        if (state.sessionID() != session || stop.stop_requested()) return;
        const auto& current = state.referenceVideo();
        // A video removed or replaced meanwhile has no matching id, so the late result is dropped.
        if (!current || current->id() != placeholderID) return;
        state.referenceVideo.set(std::move(inspected));
    };
}

}  // namespace tarvello
