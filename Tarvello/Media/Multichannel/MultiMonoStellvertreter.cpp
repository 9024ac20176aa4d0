#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"

#include "Tarvello/Media/LockedTable.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"

namespace tarvello {

namespace MultiMonoStellvertreter {
namespace {

using Path = std::filesystem::path;

LockedTable<Path, Path>& registry() {
    static LockedTable<Path, Path> instance;
    return instance;
}

}  // namespace

void registrieren(const Path& proxy, const std::vector<Path>& quellen) {
    if (!quellen.empty()) registry().set(proxy, quellen.front());
}

Path sourceURL(const Path& url) { return registry().find(url).value_or(url); }

void unregister(const Path& proxy) { registry().erase(proxy); }

void reset() { registry().clear(); }

std::map<Path, Path> snapshot() { return registry().snapshot(); }

}  // namespace MultiMonoStellvertreter

std::string MultiMonoAsset::formatName() const {
    using F = Kanalbelegung::Fall;
    const F fall = belegung.fall();
    if (fall == F::stereo) return belegung.displayName();
    if (fall == F::siebenEinsWave || fall == F::siebenEinsFilm) return "7.1";
    if ((fall == F::beschrieben || fall == F::unbekannt) && belegung.kanalzahl() == 8) return "7.1";
    return "5.1";
}

std::vector<std::filesystem::path> MultiMonoAsset::quellenInReihenfolge() const {
    std::vector<std::filesystem::path> out;
    for (auto rolle : reihenfolge)
        if (auto it = quellen.find(rolle); it != quellen.end()) out.push_back(it->second);
    return out;
}

}  // namespace tarvello
