/*
 * Moves the keyboard focus through candidates whose groups come and go. move steps through the
 * flat list of registered candidates and, past its ends, walks audioOrder_ to the next group.
 * focusGroup focuses a candidate at once or, if none is known yet, leaves the audio and direction
 * pending and asks for a scroll; registerGroup completes that wish when the entry appears.
 * focusNextGroup passes over groups known to be empty, so the two functions do not call each other
 * endlessly.
 */
#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"

#include <algorithm>

namespace tarvello {

void DeduzEzuruCandidateNavigation::setFocusedKey(std::optional<Key> key) {
    if (focusedKey_ == key) return;
    focusedKey_ = std::move(key);
    changed(Property::focusedKey);
}

void DeduzEzuruCandidateNavigation::engage() {
    if (isKeyboardEngaged_) return;
    isKeyboardEngaged_ = true;
    changed(Property::isKeyboardEngaged);
}

// Every request counts, also one for the key that is already focused.
void DeduzEzuruCandidateNavigation::requestFocus() {
    ++focusRequestID_;
    changed(Property::focusRequestID);
}

std::optional<std::size_t> DeduzEzuruCandidateNavigation::indexInOrder(const URL& audioURL) const {
    const auto found = std::find(audioOrder_.begin(), audioOrder_.end(), audioURL);
    if (found == audioOrder_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - audioOrder_.begin());
}

void DeduzEzuruCandidateNavigation::registerGroup(const URL& audioURL, std::int64_t order,
                                                  std::vector<URL> candidateURLs, bool isResolved) {
    const GroupRegistration& group = groups_[audioURL] = {order, std::move(candidateURLs), isResolved};
    // The entry exists now, so the scroll request is fulfilled. Clearing it lets the same audio be
    // asked for again later.
    if (scrollRequestAudioURL_ == audioURL) scrollRequestAudioURL_.reset();
    const auto& candidates = group.candidateURLs;
    // A new registration may lack the focused candidate. With the focus on b in [a, b],
    // registering [a, c] moves it to a; an empty list clears it.
    if (focusedKey_ && focusedKey_->audioURL == audioURL &&
        std::find(candidates.begin(), candidates.end(), focusedKey_->videoURL) == candidates.end()) {
        if (candidates.empty())
            setFocusedKey(std::nullopt);
        else
            setFocusedKey(Key{audioURL, candidates.front()});
    }
    if (pendingFocusAudioURL_ != audioURL) return;
    if (!candidates.empty()) {
        // Coming from below, the focus enters at the end: for candidates v1, v2, v3 and direction
        // -1 it lands on v3.
        const URL picked = pendingDirection_ < 0 ? candidates.back() : candidates.front();
        pendingFocusAudioURL_.reset();
        setFocusedKey(Key{audioURL, picked});
        requestFocus();
        return;
    }
    // Empty but unresolved means candidates may still come, so the wish stays pending. Only a
    // resolved empty group passes the focus on.
    if (!group.isResolved) return;
    pendingFocusAudioURL_.reset();
    if (const auto index = indexInOrder(audioURL)) focusNextGroup(*index, pendingDirection_);
}

// If an entry registered with order 3 and its successor with order 5, the late call with 3 leaves
// the successor's registration in place.
void DeduzEzuruCandidateNavigation::unregisterGroup(const URL& audioURL, std::int64_t order) {
    // A later entry of the same audio may have registered before this one went.
    if (const auto found = groups_.find(audioURL); found != groups_.end() && found->second.order == order)
        groups_.erase(found);
}

void DeduzEzuruCandidateNavigation::focus(const Key& key, bool request) {
    setFocusedKey(key);
    // An older pending wish would otherwise pull the focus away as soon as its group registers.
    pendingFocusAudioURL_.reset();
    engage();
    if (request) requestFocus();
}

void DeduzEzuruCandidateNavigation::setAudioOrder(std::vector<URL> order) {
    // Must be stored first, since indexInOrder below searches the new order.
    audioOrder_ = std::move(order);
    std::erase_if(groups_, [this](const auto& entry) { return !indexInOrder(entry.first); });
    if (focusedKey_ && !indexInOrder(focusedKey_->audioURL)) setFocusedKey(std::nullopt);
    if (!pendingFocusAudioURL_) return;
    if (indexInOrder(*pendingFocusAudioURL_)) {
        // The entry may be gone from the screen: ask again.
        scrollRequestAudioURL_.reset();
        // A copy is needed: focusGroup resets pendingFocusAudioURL_ and uses its argument
        // afterwards, so a reference to the member would dangle.
        const URL pending = *pendingFocusAudioURL_;
        focusGroup(pending, pendingDirection_);
    } else {
        pendingFocusAudioURL_.reset();
    }
}

// Sorts pointers to the groups by their order number; equal numbers keep the map's path order.
// Order 2 with [x] and order 1 with [y, z] give y, z, x.
std::vector<DeduzEzuruCandidateNavigation::Key> DeduzEzuruCandidateNavigation::orderedKeys() const {
    std::vector<const std::pair<const URL, GroupRegistration>*> sorted;
    sorted.reserve(groups_.size());
    for (const auto& entry : groups_) sorted.push_back(&entry);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->second.order < b->second.order; });
    std::vector<Key> keys;
    for (const auto* entry : sorted)
        for (const URL& video : entry->second.candidateURLs) keys.push_back({entry->first, video});
    return keys;
}

void DeduzEzuruCandidateNavigation::move(int step) {
    if (step == 0) return;
    engage();
    const std::vector<Key> keys = orderedKeys();
    // Only the sign counts: a step of 5 moves by one candidate, like a step of 1.
    const int direction = step >= 1 ? 1 : -1;
    if (focusedKey_) {
        const auto found = std::find(keys.begin(), keys.end(), *focusedKey_);
        if (found != keys.end()) {
            const auto i = static_cast<std::ptrdiff_t>(found - keys.begin());
            // Signed arithmetic lets the position fall below zero. From the first of three keys,
            // direction -1 gives -1, which fails the range test and leads to the previous group in
            // audioOrder_.
            const auto next = i + direction;
            if (next >= 0 && next < static_cast<std::ptrdiff_t>(keys.size())) {
                setFocusedKey(keys[static_cast<std::size_t>(next)]);
            } else if (const auto index = indexInOrder(focusedKey_->audioURL)) {
                focusNextGroup(*index, direction);
            }
            return;
        }
    }
    // Reached without a focus, or when the focused key is no longer registered. The move then
    // starts at the near end: the first key going forward, the last going back.
    if (direction > 0) {
        if (!keys.empty()) {
            setFocusedKey(keys.front());
            requestFocus();
        } else if (!audioOrder_.empty()) {
            const URL first = audioOrder_.front();
            focusGroup(first, 1);
        }
    } else {
        if (!keys.empty()) {
            setFocusedKey(keys.back());
            requestFocus();
        } else if (!audioOrder_.empty()) {
            const URL last = audioOrder_.back();
            focusGroup(last, -1);
        }
    }
}

void DeduzEzuruCandidateNavigation::focusGroup(const URL& audioURL, int direction) {
    pendingFocusAudioURL_ = audioURL;
    pendingDirection_ = direction;
    const auto found = groups_.find(audioURL);
    if (found == groups_.end()) {
        requestScroll(audioURL);
        return;
    }
    const GroupRegistration& group = found->second;
    if (!group.candidateURLs.empty()) {
        const URL picked = direction < 0 ? group.candidateURLs.back() : group.candidateURLs.front();
        pendingFocusAudioURL_.reset();
        // The key is set before the request is raised, so a listener to the request already finds
        // the new focus.
        setFocusedKey(Key{audioURL, picked});
        requestFocus();
        return;
    }
    // The pending wish set above stays, and registerGroup takes it up once candidates arrive.
    if (!group.isResolved) {
        requestScroll(audioURL);
        return;
    }
    pendingFocusAudioURL_.reset();
    if (const auto index = indexInOrder(audioURL)) focusNextGroup(*index, direction);
}

// Starts beside index, never at it. With order [A, B, C], index 0 and B resolved but empty, C is
// tried next. If the walk leaves the list, the focus stays as it is.
void DeduzEzuruCandidateNavigation::focusNextGroup(std::size_t index, int direction) {
    const std::ptrdiff_t step = direction < 0 ? -1 : 1;
    for (auto position = static_cast<std::ptrdiff_t>(index) + step;
         position >= 0 && position < static_cast<std::ptrdiff_t>(audioOrder_.size()); position += step) {
        const URL audio = audioOrder_[static_cast<std::size_t>(position)];
        const auto found = groups_.find(audio);
        // Resolved groups without candidates are passed over.
        if (found == groups_.end() || !found->second.isResolved || !found->second.candidateURLs.empty()) {
            focusGroup(audio, direction);
            return;
        }
    }
}

void DeduzEzuruCandidateNavigation::requestScroll(const URL& audioURL) {
    // Posts once per wish; repeated moves towards the same audio stay quiet until a registration,
    // new order, reset or disengage clears the marker.
    if (scrollRequestAudioURL_ == audioURL) return;
    scrollRequestAudioURL_ = audioURL;
    if (post) post(scrollNotification, audioURL);
}

bool DeduzEzuruCandidateNavigation::isRegisteredCandidate(const Key& key) const {
    const auto found = groups_.find(key.audioURL);
    if (found == groups_.end()) return false;
    const auto& candidates = found->second.candidateURLs;
    return std::find(candidates.begin(), candidates.end(), key.videoURL) != candidates.end();
}

// Forgets the focus and open wishes, but keeps the groups and the order, which describe what is on
// screen.
void DeduzEzuruCandidateNavigation::reset() {
    setFocusedKey(std::nullopt);
    pendingFocusAudioURL_.reset();
    scrollRequestAudioURL_.reset();
    if (isKeyboardEngaged_) {
        isKeyboardEngaged_ = false;
        changed(Property::isKeyboardEngaged);
    }
}

// Unlike reset, this keeps the focused key, so that enter can return to it.
void DeduzEzuruCandidateNavigation::disengage() {
    if (isKeyboardEngaged_) {
        isKeyboardEngaged_ = false;
        changed(Property::isKeyboardEngaged);
    }
    pendingFocusAudioURL_.reset();
    scrollRequestAudioURL_.reset();
}

void DeduzEzuruCandidateNavigation::enter() {
    engage();
    if (focusedKey_ && isRegisteredCandidate(*focusedKey_)) {
        requestFocus();
        return;
    }
    if (!audioOrder_.empty()) {
        const URL first = audioOrder_.front();
        focusGroup(first, 1);
    }
}

void DeduzEzuruCandidateNavigation::focusAudio(const URL& audioURL) {
    if (indexInOrder(audioURL) || groups_.count(audioURL)) {
        engage();
        focusGroup(audioURL, 1);
        return;
    }
    // Neither the order nor a registration knows this audio yet. The wish waits for registerGroup;
    // a new order that lacks the audio drops it.
    pendingFocusAudioURL_ = audioURL;
    pendingDirection_ = 1;
    engage();
    requestScroll(audioURL);
}

// With order [A, B, C], an assignment to A leads on to B, and one to C leads back to B, entering
// at its last candidate. If A is the only audio, the focus is cleared and handed back to the drop
// zone.
void DeduzEzuruCandidateNavigation::advanceAfterAssignment(const URL& audioURL) {
    engage();
    const auto index = indexInOrder(audioURL);
    if (!index) {
        setFocusedKey(std::nullopt);
        return;
    }
    if (*index + 1 < audioOrder_.size()) {
        const URL next = audioOrder_[*index + 1];
        focusGroup(next, 1);
    } else if (*index == 0) {
        // Index 0 here means a single entry, as longer lists took the branch above. It also keeps
        // the subtraction below from wrapping.
        setFocusedKey(std::nullopt);
        pendingFocusAudioURL_.reset();
        if (post) post(restoreDropZoneFocusNotification, std::nullopt);
    } else {
        const URL previous = audioOrder_[*index - 1];
        focusGroup(previous, -1);
    }
}

}  // namespace tarvello
