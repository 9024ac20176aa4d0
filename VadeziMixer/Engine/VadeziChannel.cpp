/*
 * Maps each channel to its loudness weight and each layout to its ordered channel list.
 */
#include "VadeziMixer/Engine/VadeziChannel.h"

namespace tarvello {

double loudnessWeight(VadeziChannel channel) {
    switch (channel) {
    case VadeziChannel::left:
    case VadeziChannel::right:
    case VadeziChannel::center:
        return BS1770Kanalgewicht::front;
    case VadeziChannel::lfe:
        return BS1770Kanalgewicht::lfe;
    case VadeziChannel::leftSideSurround:
    case VadeziChannel::rightSideSurround:
        return BS1770Kanalgewicht::seitlicherSurround;
    case VadeziChannel::leftRearSurround:
    case VadeziChannel::rightRearSurround:
        return BS1770Kanalgewicht::hintererSurround;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new channel lacks a case.
    return BS1770Kanalgewicht::front;
}

const std::vector<VadeziChannel>& channels(VadeziLayout layout) {
    using C = VadeziChannel;
    // Built once and returned by reference, so callers may keep the reference until static
    // destruction. The first six entries match those of sevenOne, so an index below six means the
    // same channel in both layouts.
    static const std::vector<C> fiveOne{C::left, C::right, C::center, C::lfe, C::leftSideSurround,
                                        C::rightSideSurround};
    static const std::vector<C> sevenOne{C::left,           C::right,             C::center,
                                         C::lfe,            C::leftSideSurround,  C::rightSideSurround,
                                         C::leftRearSurround, C::rightRearSurround};
    return layout == VadeziLayout::sevenOne ? sevenOne : fiveOne;
}

}  // namespace tarvello
