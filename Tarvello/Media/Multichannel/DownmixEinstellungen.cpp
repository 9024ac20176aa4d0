/*
 * Turns downmix settings and a source layout into a short file-name token, and builds the errors
 * for a downmix that cannot be made. The layout supplies the first part or ends the work without a
 * token; the method follows, then the levels that depart from the shared defaults. Ceiling,
 * loudness matching and band balance leave no trace, so settings that differ only there share a
 * token.
 */
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"

#include <cmath>
#include <cstdio>

#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace {

// Appends "p" for a positive value, then the magnitude: whole numbers as
// integers, others with one decimal and a point.
void appendSignedMagnitude(std::string& into, double v) {
    // The minus sign is dropped: -4.5 gives "4.5", 4.5 gives "p4.5" and 0 gives "0".
    if (v > 0) into += 'p';
    const double magnitude = std::abs(v);
    char buffer[64];
    // The upper bound keeps the cast within the range of long long. The test takes the exact
    // value, so -3 gives "3" but -2.96 gives "3.0".
    if (std::isfinite(magnitude) && magnitude == std::floor(magnitude) && magnitude < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(magnitude));
    } else {
        plainSnprintf(buffer, sizeof buffer, "%.1f", magnitude);
        for (char* c = buffer; *c; ++c)
            if (*c == ',') *c = '.';
    }
    into += buffer;
}

std::optional<std::string> layoutPart(const Kanalbelegung& belegung) {
    using F = Kanalbelegung::Fall;
    const std::int64_t count = belegung.kanalzahl();
    switch (belegung.fall()) {
        case F::fuenfEinsWave:
        case F::fuenfEinsFilm: return "51";
        case F::siebenEinsWave:
        case F::siebenEinsFilm: return "71";
        case F::beschrieben:
            // For a described layout the count alone decides: 6 gives "51", 4 gives "4ch". An
            // unknown layout of 6 channels stays "6ch".
            if (count == 8) return "71";
            if (count == 6) return "51";
            return std::to_string(count) + "ch";
        case F::unbekannt:
            if (count >= 3) return std::to_string(count) + "ch";
            return std::nullopt;
        case F::mono:
        case F::stereo: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string_view DownmixEinstellungen::rawValue(Verfahren verfahren) {
    return verfahren == Verfahren::ltRt ? "ltRt" : "loRo";
}

std::optional<DownmixEinstellungen::Verfahren> DownmixEinstellungen::verfahrenAus(std::string_view raw) {
    if (raw == "loRo") return Verfahren::loRo;
    if (raw == "ltRt") return Verfahren::ltRt;
    return std::nullopt;
}

const DownmixEinstellungen& DownmixEinstellungen::standard() {
    static const DownmixEinstellungen defaults;
    return defaults;
}

std::optional<std::string> DownmixEinstellungen::fileNameToken(const Kanalbelegung& belegung) const {
    auto part = layoutPart(belegung);
    if (!part) return std::nullopt;
    std::string token = *part;
    token += verfahren == Verfahren::ltRt ? "-LtRt" : "-LoRo";
    const auto& s = standard();
    // Exact comparison with the defaults: a 5.1 layout with LoRo, center 0, surround -3 and LFE
    // 1.5 gives "51-LoRo-C0-LFEp1.5".
    if (centerDB != s.centerDB) {
        token += "-C";
        appendSignedMagnitude(token, centerDB);
    }
    if (surroundDB != s.surroundDB) {
        token += "-S";
        appendSignedMagnitude(token, surroundDB);
    }
    // No LFE level is set by default, so any value present is written, 0 dB as "-LFE0".
    if (lfeDB) {
        token += "-LFE";
        appendSignedMagnitude(token, *lfeDB);
    }
    if (phase.aktiv) token += "-PA";
    return token;
}

// Only the layout error hands the count to its message. leer() stores 0, so two such errors
// compare equal.
MehrkanalDownmix::Fehler::Fehler(Case errorCase, std::int64_t kanaele)
    : LocalizedError(errorCase == Case::leer ? "downmix.error.empty" : "downmix.error.layoutUnknown",
                     errorCase == Case::leer ? std::vector<FormatArgument>{}
                                             : std::vector<FormatArgument>{FormatArgument(kanaele)}),
      case_(errorCase), kanaele_(kanaele) {}

MehrkanalDownmix::Fehler MehrkanalDownmix::Fehler::belegungUnbekannt(std::int64_t kanaele) {
    return Fehler(Case::belegungUnbekannt, kanaele);
}

MehrkanalDownmix::Fehler MehrkanalDownmix::Fehler::leer() { return Fehler(Case::leer, 0); }

}  // namespace tarvello
