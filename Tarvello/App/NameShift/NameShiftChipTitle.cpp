/*
 * Chooses a chip's text by the kind of piece: an example for numbering, the literal text for plain
 * pieces, and for tokens a formatted date or time, a short localized word or the general token
 * title.
 */
#include "Tarvello/App/NameShift/NameShiftChipTitle.h"

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "Tarvello/NameShift/NameShiftContext.h"

namespace tarvello {

std::string nameShiftChipTitle(const NameShiftEngine::Piece& piece, std::chrono::system_clock::time_point date) {
    using Case = NameShiftEngine::Piece::Case;
    if (piece.kind == Case::numbering) return piece.numbering.exampleText();
    if (piece.kind != Case::token) return piece.text;
    const NameShiftToken token = piece.token;
    // The fallback when a date or time has no value: a token with raw value x shows as {x}.
    const std::string braced = "{" + std::string(token.rawValue()) + "}";
    NameShiftContext context = NameShiftContext::sample();
    context.date = date;
    switch (token.kind()) {
    case NameShiftToken::date:
    case NameShiftToken::dateISO:
    case NameShiftToken::dateDots: return token.value(context).value_or(braced);
    case NameShiftToken::length: return localized("nameShift.token.length");
    // The length tokens share one word, so a suffix tells them apart.
    case NameShiftToken::lengthSeconds: return localized("nameShift.token.length") + " \u00B7 s";
    case NameShiftToken::lengthTimecode: return localized("nameShift.token.length") + " \u00B7 TC";
    case NameShiftToken::channels: return localized("nameShift.token.channels");
    default: break;
    }
    if (token.isTimeOfDay()) {
        const auto text = NameShiftToken::timeText(context, token, NameShiftContext::localeUses12HourClock());
        if (!text) return braced;
        // A rounded time is marked with an approximation sign and a narrow no-break space.
        return token.isRoundedTime() ? "\u2248\u202F" + *text : *text;
    }
    return NameShiftTexts::tokenTitle(token);
}

}  // namespace tarvello
