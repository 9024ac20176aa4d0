#pragma once

#include <cstddef>
#include <functional>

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

// Two gain curves over one owner multiplied. Where between two points of either one of
// them holds still the product runs as the other does, exactly, its steps kept; where
// both vary, or where the one that varies does not run straight while another piece
// fixes the product's kind, the product is followed by straight lines at up to `steps`
// points a piece, `stray` then saying how far they stray from it at most.
struct Product {
    AAFAutomationEnvelope envelope;
    bool exact = true;
    double stray = 0;
};
constexpr int steps = 32;
// How closely straight pieces follow a product of straight lines where fewer steps than the most do.
constexpr double exactness = 1e-5;
// `points` is told how many points the product takes before they are made, and may refuse them by throwing.
Product product(const AAFAutomationEnvelope& a, const AAFAutomationEnvelope& b,
                const std::function<void(std::size_t)>& points = {});

}  // namespace AAFEnvelopePieces

}  // namespace tarvello
