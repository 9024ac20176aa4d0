#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Media/Multichannel/DownmixPhasenausrichtung.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {

// What steers a stereo downmix of a multichannel programme.
struct DownmixEinstellungen {
    enum class Verfahren {
        loRo,  // each surround goes to its own side
        ltRt,  // the summed surrounds go to both sides 90 degrees shifted, with opposite signs
    };
    static std::string_view rawValue(Verfahren verfahren);
    static std::optional<Verfahren> verfahrenAus(std::string_view rawValue);

    Verfahren verfahren = Verfahren::loRo;
    double centerDB = -3.0;
    double surroundDB = -3.0;
    std::optional<double> lfeDB;  // absent: the LFE is left out
    double deckelDBTP = -1.0;      // true-peak ceiling of the result
    // The ceiling read on the high-precision meter. A caller that sets the
    // result's level afterwards from its own exact reading of it, so that
    // the ceiling's gain cancels out, can do with the standard meter.
    bool deckelGenau = true;
    bool lautheitAngleichen = true;
    double lfeEigenanteilSchwelleDB = -20.0;
    PhasenausrichtungEinstellungen phase;
    bool bandbilanzBerechnen = false;
    double bandbilanzSekunden = 10.0;

    friend bool operator==(const DownmixEinstellungen&, const DownmixEinstellungen&) = default;

    // The defaults, one process-wide copy.
    static const DownmixEinstellungen& standard();

    // The technical file-name token of a file downmixed from this layout with
    // these settings ("51-LoRo", "71-LtRt-C4.5-S6-LFE10-PA"); none for mono,
    // stereo and unknown layouts of fewer than three channels.
    std::optional<std::string> fileNameToken(const Kanalbelegung& belegung) const;
};

// The report of one downmix.
struct DownmixBericht {
    struct Band {
        double hz = 0;
        double dB = 0;
        friend bool operator==(const Band&, const Band&) = default;
    };

    Kanalbelegung belegung = Kanalbelegung::unbekannt(0);
    DownmixEinstellungen::Verfahren verfahren = DownmixEinstellungen::Verfahren::loRo;
    double centerDB = 0;
    double surroundDB = 0;
    bool lfeEnthalten = false;
    std::optional<double> lfeEigenanteilDB;
    double quelleLUFS = 0;
    double rohMixLUFS = 0;  // raw mix plus the match gain
    double angleichDB = 0;
    double uebersteuerungsschutzDB = 0;  // ceiling gain, zero or negative
    double endSpitze = 0;               // final sample peak, linear
    std::vector<Band> bandbilanzDB;
    std::optional<double> phaseGedrehterAnteil;
    std::vector<std::string> hinweise;  // localized notes, in order
    // Source samples that were no number or infinite, folded as silence.
    std::int64_t nichtEndlichErsetzt = 0;
};

namespace MehrkanalDownmix {

// Why a downmix cannot be made.
class Fehler : public LocalizedError {
public:
    enum class Case { belegungUnbekannt, leer };

    static Fehler belegungUnbekannt(std::int64_t kanaele);
    static Fehler leer();

    Case errorCase() const { return case_; }
    std::int64_t kanaele() const { return kanaele_; }
    std::string errorDescription() const { return localizedDescription(); }
    friend bool operator==(const Fehler& a, const Fehler& b) {
        return a.case_ == b.case_ && a.kanaele_ == b.kanaele_;
    }

private:
    Fehler(Case errorCase, std::int64_t kanaele);
    Case case_;
    std::int64_t kanaele_;
};

}  // namespace MehrkanalDownmix

}  // namespace tarvello
