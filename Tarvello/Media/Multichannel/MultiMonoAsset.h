#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Tarvello/Media/Multichannel/AudioKanalrolle.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {

// One assembled group of split mono files: the interleaved work file and where
// its channels came from.
struct MultiMonoAsset {
    using Zeitpunkt = std::chrono::system_clock::time_point;

    std::string id;  // a fresh UUID per assembly
    std::string basisname;
    Kanalbelegung belegung = Kanalbelegung::mono();
    std::vector<AudioKanalrolle> reihenfolge;
    std::map<AudioKanalrolle, std::filesystem::path> quellen;
    Zeitpunkt zeitstempel{};  // newest source modification, else 1970
    std::map<std::filesystem::path, Zeitpunkt> originalErstellt;
    std::map<std::filesystem::path, Zeitpunkt> originalGeaendert;
    double rate = 0;
    std::int64_t frames = 0;
    std::int64_t bits = 0;
    bool istFliesskomma = false;
    std::filesystem::path interleavedURL;
    std::filesystem::path temporaerOrdner;

    std::int64_t kanalzahl() const { return belegung.kanalzahl(); }
    // "7.1" for 7.1 layouts and for described or unknown layouts of 8 channels, else "5.1".
    std::string formatName() const;
    double dauer() const { return rate > 0 ? static_cast<double>(frames) / rate : 0; }
    std::vector<std::filesystem::path> quellenInReihenfolge() const;
};

}  // namespace tarvello
