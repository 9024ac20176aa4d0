#include "Platform/Media/ShownPictures.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace tarvello {

ShownPictures::ShownPictures(bool oneThread) : oneThread_(oneThread) { restart(); }

void ShownPictures::restart() {
    keyTime_ = AV_NOPTS_VALUE;
    came_ = false;
    refusedBeforeFirst_ = false;
    lastShown_ = false;
    lastTime_ = AV_NOPTS_VALUE;
    refusedSomewhere_ = false;
    awaited_.clear();
}

std::int64_t ShownPictures::timeOf(const AVPacket& packet) {
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

std::int64_t ShownPictures::timeOf(const AVFrame& frame) {
    return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

bool ShownPictures::sending(const AVPacket& packet) {
    const std::int64_t time = timeOf(packet);
    lastTime_ = time;
    lastShown_ = false;
    if (time == AV_NOPTS_VALUE) return false;
    if ((packet.flags & AV_PKT_FLAG_KEY) && keyTime_ == AV_NOPTS_VALUE) keyTime_ = time;
    const bool leading = keyTime_ != AV_NOPTS_VALUE && time < keyTime_;
    lastShown_ = !(packet.flags & AV_PKT_FLAG_DISCARD) && !leading;
    if (lastShown_) awaited_.insert(time);
    return lastShown_;
}

void ShownPictures::refused() {
    if (!oneThread_) {
        refusedSomewhere_ = true;
        if (!came_) refusedBeforeFirst_ = true;
        return;
    }
    // A picture the player does not show may fail: it refers to pictures before the start.
    if (!lastShown_) return;
    if (!came_) refusedBeforeFirst_ = true;
    damage(lastTime_);
}

void ShownPictures::came(const AVFrame& frame) {
    const std::int64_t time = timeOf(frame);
    if (time == AV_NOPTS_VALUE) return;
    // Pictures come in the order they are shown: those awaited before this one
    // are not coming. Before the first, that is the decoder recovering from
    // its start, unless it refused them.
    for (auto it = awaited_.begin(); it != awaited_.end() && *it < time; it = awaited_.erase(it))
        if (came_ || refusedBeforeFirst_) damage(*it);
    came_ = true;
    const bool marked = frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT);
    if (awaited_.erase(time) && marked) damage(time);
}

void ShownPictures::ended() {
    if (!awaited_.empty()) damage(*awaited_.begin());
    awaited_.clear();
}

std::optional<std::int64_t> ShownPictures::earliestAwaited() const {
    if (awaited_.empty()) return std::nullopt;
    return *awaited_.begin();
}

void ShownPictures::damage(std::int64_t at) {
    if (!damaged_ || at < *damaged_) damaged_ = at;
}

}  // namespace tarvello
