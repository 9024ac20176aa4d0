#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Media/Multichannel/AudioKanalrolle.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"

namespace tarvello {

// Interleaves a complete group of split mono files into one multichannel WAV
// work file.
namespace MultiMonoAufbau {

using Fortschritt = std::function<void(double)>;

// Where an assembly writes: its own folder and the WAV file in it.
struct Ziel {
    std::filesystem::path ordner;
    std::filesystem::path datei;

    // A new "tarvello-multimono-<UUID>" folder in the temporary workspace.
    // Throws the file system's error.
    static Ziel make(const std::string& basisname);
};

class Fehler : public LocalizedError {
public:
    enum class Fall { unterschiedlicheRaten, unterschiedlicheLaengen, nichtMono, unlesbar };

    static Fehler unterschiedlicheRaten(std::vector<double> raten);
    static Fehler unterschiedlicheLaengen(std::vector<std::int64_t> laengen);
    static Fehler nichtMono(std::string datei, std::int64_t kanaele);
    static Fehler unlesbar(std::string name);

    Fall fall() const { return fall_; }
    const std::vector<double>& raten() const { return raten_; }
    const std::vector<std::int64_t>& laengen() const { return laengen_; }
    const std::string& name() const { return name_; }
    std::int64_t kanaele() const { return kanaele_; }

private:
    Fehler(Fall fall, std::string key, std::vector<FormatArgument> arguments);
    Fall fall_;
    std::vector<double> raten_;
    std::vector<std::int64_t> laengen_;
    std::string name_;
    std::int64_t kanaele_ = 0;
};

// The largest RIFF size a plain WAV file can state; beyond it the file is RF64.
inline constexpr std::uint64_t riffGrenze = 0xFFFF'FFFFull;

// Reads every source, checks that all are mono with one rate and one length,
// and writes the interleaved file into `ziel` (made here when absent). A film
// order set comes back with the wave layout and order it was written in. Throws
// Fehler, CancellationError or the file system's error; a failed assembly
// leaves no folder behind.
MultiMonoAsset build(const std::string& basisname, const Kanalbelegung& belegung,
                     const std::vector<AudioKanalrolle>& reihenfolge,
                     const std::map<AudioKanalrolle, std::filesystem::path>& quellen, std::optional<Ziel> ziel,
                     const Fortschritt& fortschritt, std::stop_token stop = {});

// Writes the sources, in channel order, as one WAV file of `bits` integer or
// 32-bit float samples (RF64 once the RIFF size would pass `grenze`). Film
// order sets are written in wave order (L R C LFE Ls Rs …), the order every
// reader assumes. Carries the 5.1 channel mask for the 5.1 layouts; the 7.1
// sets, surrounds before the rear pair, have no mask that states their order.
// Throws.
void writeInterleaved(const std::vector<std::filesystem::path>& quellen, std::int64_t frames, std::int64_t bits,
                      bool fliesskomma, const Kanalbelegung& belegung, const std::filesystem::path& ziel,
                      const Fortschritt& fortschritt, double rate, std::stop_token stop = {},
                      std::uint64_t grenze = riffGrenze);

}  // namespace MultiMonoAufbau

}  // namespace tarvello
