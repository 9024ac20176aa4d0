#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// Fades and level curves as the render plays them, in pieces: what the readers of
// projects make of a fade or a curve that lies over part of a clip, or of two
// that lie over one clip at once.
namespace AAFEnvelopePieces {

// A fade's shape as an envelope over the fade (0 its start, 1 its end).
AAFAutomationEnvelope ofFade(const AAFFade& fade);

// An envelope over a window of its owner (`from` to `to`, relative to it) as an
// envelope of the window: its values at the window's edges, its points between.
AAFAutomationEnvelope window(const AAFAutomationEnvelope& envelope, const AAFRational& from, const AAFRational& to);

// A piece of a curve that runs from `over` to `until` (seconds) as a gain curve over a
// part from `start` to `end` that holds it: the piece's edge levels hold before and after it.
AAFAutomationEnvelope pieceOver(const AAFAutomationEnvelope& piece, const AAFRational& over, const AAFRational& until,
                                const AAFRational& start, const AAFRational& end);

// Gain curves over one owner multiplied (a term), and terms added: what a clip plays
// of the curves of every level it passes through, and of the sides of dissolves
// inside dissolves that reach one place. Where between two points of the curves at
// most one of each term's varies, and they all vary alike, the result runs as they
// do, exactly, its steps kept. Elsewhere it is followed by straight lines, as many
// as keep it within `tolerance` where it is played, and `stray` says how far they
// stray from it at most: measured between them, weighed by what else plays the
// level there (`weight`: a clip's fades and fixed gain, by place in the owner).
struct Term {
    double scale = 1;
    std::vector<AAFAutomationEnvelope> factors;
};
struct Product {
    AAFAutomationEnvelope envelope;
    bool exact = true;
    double stray = 0;
};
// The most lines stray from what they follow where they are played (about -86 dB at full level).
constexpr double tolerance = 5e-5;
// `points` is told how many points the result holds as they are made, and may refuse them by throwing;
// `within` is the tolerance, for a result that is itself multiplied further.
Product combined(const std::vector<Term>& terms, const std::function<double(double)>& weight = {},
                 const std::function<void(std::size_t)>& points = {}, double within = tolerance);
// What plays a clip's level curve beside it at a place of the clip (0 its start, 1 its end):
// its fixed gain and its fades.
std::function<double(double)> playedWith(double gain, const std::optional<AAFFade>& fadeIn, const std::optional<AAFFade>& fadeOut,
                                         const AAFRational& duration);
// Two curves multiplied.
Product product(const AAFAutomationEnvelope& a, const AAFAutomationEnvelope& b,
                const std::function<void(std::size_t)>& points = {});

}  // namespace AAFEnvelopePieces

}  // namespace tarvello
