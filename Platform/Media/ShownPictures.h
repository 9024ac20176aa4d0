#pragma once

#include <cstdint>
#include <optional>
#include <set>

struct AVFrame;
struct AVPacket;

namespace tarvello {

// What a player shows of the pictures handed to one decoder, and where they
// are damaged. A picture is shown unless the container tells the decoder to
// discard it (an edit into a group of pictures), it leads the key picture the
// decode started from (an open group's, which refers to pictures before it),
// or the decoder holds it back while it recovers from its start (intra
// refresh) and has refused nothing. A shown picture is damaged when the
// decoder refuses it, marks it damaged or never gives it back. Times are the
// stream's ticks.
class ShownPictures {
public:
    // `oneThread`: the decoder works on the caller's thread, so a refusal
    // belongs to the picture last handed to it.
    explicit ShownPictures(bool oneThread);

    // The decode starts anew here (the stream's start, or a seek).
    void restart();
    // A packet about to go to the decoder; whether its picture is shown.
    bool sending(const AVPacket& packet);
    // The decoder refused what it was handed. Frame threads report a refusal
    // late and for no picture in particular: then it only says that damage
    // may lie among the pictures in flight (refusedSomewhere).
    void refused();
    // A decoded picture came out.
    void came(const AVFrame& frame);
    // The decoder gave back all it had: shown pictures not come are damaged.
    void ended();

    // The first shown picture found damaged, in presentation order.
    std::optional<std::int64_t> damagedAt() const { return damaged_; }
    // Frame threads refused something since the last question.
    bool refusedSomewhere() const { return refusedSomewhere_; }
    void clearRefusedSomewhere() { refusedSomewhere_ = false; }
    // Whether any picture came out since the start.
    bool anyCame() const { return came_; }
    // The earliest shown picture handed over and not come back yet.
    std::optional<std::int64_t> earliestAwaited() const;
    // Forgets what is awaited without calling it damaged (a read given up).
    void forgetAwaited() { awaited_.clear(); }

    // A packet's presentation time, its decoding time where it states none.
    static std::int64_t timeOf(const AVPacket& packet);
    static std::int64_t timeOf(const AVFrame& frame);

private:
    void damage(std::int64_t at);

    bool oneThread_;
    std::int64_t keyTime_ = 0;
    bool came_ = false;
    bool refusedBeforeFirst_ = false;
    bool lastShown_ = false;
    std::int64_t lastTime_ = 0;
    bool refusedSomewhere_ = false;
    std::set<std::int64_t> awaited_;
    std::optional<std::int64_t> damaged_;
};

}  // namespace tarvello
