#include <algorithm>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"

namespace tarvello::OutputTransaction {
namespace {

bool itemExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

enum class Outcome { dropped, kept, removed };

// Decides one entry; only an item of a provably ended owner is ever deleted.
Outcome settleEntry(const std::string& entry, const std::map<std::string, DefaultsData>& identities,
                    Defaults& defaults, const Logger& log) {
    RegisterEntry parsed = parseEntry(entry);
    fs::path url(parsed.path);
    std::string name = url.filename().string();
    if (!name.starts_with(".") || !isWorkingFile(url)) return Outcome::dropped;
    // A live owner keeps its entry even before its item exists: it registers first
    // and writes after, and a dropped entry would leave that item to nobody.
    if (parsed.owner && !parsed.owner->empty() && isProcessIdentityAlive(*parsed.owner)) return Outcome::kept;
    if (!itemExists(url)) return Outcome::dropped;
    if (parsed.owner && parsed.owner->empty()) return Outcome::kept;

    auto keptAfterFailure = [&] {
        log.notice("Verwaiste Arbeitsdatei noch nicht entfernbar: " + logPrivate(name));
        return Outcome::kept;
    };

    std::optional<FileIdentity> identity;
    std::vector<RequestClaim> claims;
    if (isOwnedDirectoryName(url)) {
        auto recorded = identities.find(parsed.path);
        if (recorded != identities.end()) identity = decodeIdentity(recorded->second);
        if (!identity) {
            // Made but killed before its identity was recorded: such a folder is
            // still empty, and an empty folder is all that may go unproven.
            if (directoryIdentity(url) && ::rmdir(url.c_str()) == 0) return Outcome::removed;
            return Outcome::dropped;
        }
        if (directoryIdentity(url) != *identity) return Outcome::dropped;
        try {
            claims = claimRequestDirectories(url, defaults);
        } catch (const std::exception&) {
            return keptAfterFailure();
        }
        if (itemExists(url / recordFileName) && (!parsed.owner || !isProcessIdentityGone(*parsed.owner)))
            return Outcome::kept;
        try {
            applyRecord(url);
        } catch (const std::exception&) {
            return keptAfterFailure();
        }
    }
    try {
        removeItem(url, identity);
    } catch (const std::exception&) {
        return keptAfterFailure();
    }
    return Outcome::removed;
}

}  // namespace

void cleanUpPreviousSession(Defaults& defaults) {
    static const Logger log("output");
    std::vector<std::string> snapshot;
    std::map<std::string, DefaultsData> identities;
    try {
        RegisterLock lock;
        snapshot = readList(defaults);
        identities = readIdentityMap(defaults, pendingDirectoryIdentitiesKey);
    } catch (const std::exception& error) {
        log.error("Arbeitsdateiregister nicht lesbar: " + logPrivate(error.what()));
        return;
    }
    if (snapshot.empty()) return;
    log.notice(std::to_string(snapshot.size()) +
               " Arbeitsdatei(en) aus einer frueheren Sitzung im Register — werden geprueft.");

    std::multiset<std::string> kept;
    long removed = 0;
    for (const auto& entry : snapshot) {
        Outcome outcome = Outcome::kept;
        try {
            outcome = settleEntry(entry, identities, defaults, log);
        } catch (const std::exception&) {
            outcome = Outcome::kept;
        }
        if (outcome == Outcome::kept) kept.insert(entry);
        if (outcome == Outcome::removed) ++removed;
    }

    // A full settings volume must not end the launch: what was removed stays
    // removed, and the next launch drops the entries whose items are gone.
    try {
        RegisterLock lock;
        std::multiset<std::string> seen(snapshot.begin(), snapshot.end());
        std::vector<std::string> merged;
        for (auto& entry : readList(defaults)) {
            if (!seen.count(entry) || kept.count(entry)) merged.push_back(std::move(entry));
        }
        DefaultsArray array(merged.begin(), merged.end());
        defaults.set(pendingWorkingFilesKey, array);
        pruneIdentityRegisters(defaults, merged);
    } catch (const std::exception& error) {
        log.error("Arbeitsdateiregister nicht aktualisierbar: " + logPrivate(error.what()));
    }
    if (removed >= 1)
        log.notice(std::to_string(removed) + " verwaiste Arbeitsdatei(en) aus frueherer Sitzung entfernt.");
}

}  // namespace tarvello::OutputTransaction
