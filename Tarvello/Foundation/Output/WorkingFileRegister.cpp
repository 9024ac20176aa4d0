#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::OutputTransaction {
namespace {

const Logger& outputLog() {
    static const Logger logger("output");
    return logger;
}

constexpr char ownerSeparator = '\x01';

// The folder of each working file in flight, held open from its naming on: the
// folder may be moved away while the job writes, and its hidden part file still
// goes with a failed job, wherever the folder now is.
struct FolderAnchors {
    std::mutex mutex;
    std::map<std::string, int> descriptors;
};

FolderAnchors& folderAnchors() {
    static FolderAnchors anchors;
    return anchors;
}

void anchorFolderOf(const std::filesystem::path& url, const std::string& path) {
    const std::filesystem::path folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    auto& anchors = folderAnchors();
    std::lock_guard guard(anchors.mutex);
    if (!anchors.descriptors.emplace(path, descriptor).second) ::close(descriptor);
}

// The open folder of the working file, taken from the table; -1 without one.
int takeFolderAnchor(const std::string& path) {
    auto& anchors = folderAnchors();
    std::lock_guard guard(anchors.mutex);
    const auto found = anchors.descriptors.find(path);
    if (found == anchors.descriptors.end()) return -1;
    const int descriptor = found->second;
    anchors.descriptors.erase(found);
    return descriptor;
}

void releaseFolderAnchor(const std::string& path) {
    if (const int descriptor = takeFolderAnchor(path); descriptor >= 0) ::close(descriptor);
}

// The last component of a path, also for a folder URL that ends in "/".
std::string lastComponent(const fs::path& url) {
    fs::path p = url;
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

std::mutex& processLock() {
    static std::mutex mutex;
    return mutex;
}

// The lock file's descriptor, opened once per process; -1 when it cannot be had.
int registerLockDescriptor() {
    static const int fd = [] {
        fs::path directory;
        try {
            directory = TarvelloTestEnvironment::applicationSupportDirectory();
        } catch (const std::exception&) {
            errno = ENOENT;
        }
        int descriptor = -1;
        if (!directory.empty()) {
            std::error_code ec;
            fs::create_directories(directory, ec);
            descriptor = ::open((directory / registerLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                0600);
        }
        if (descriptor < 0) {
            outputLog().error("Sperrdatei des Arbeitsdateiregisters nicht verfuegbar (errno " + std::to_string(errno) +
                              "); nur Prozesssperre.");
        }
        return descriptor;
    }();
    return fd;
}

// Entries of published working files whose removal could not be written: every
// later write of the register by this process takes them out too.
struct LeftEntries {
    std::mutex mutex;
    std::set<std::string> paths;
};

LeftEntries& leftEntries() {
    static LeftEntries left;
    return left;
}

std::set<std::string> leftPaths() {
    auto& left = leftEntries();
    std::lock_guard lock(left.mutex);
    return left.paths;
}

void forgetLeftPaths(const std::set<std::string>& written) {
    if (written.empty()) return;
    auto& left = leftEntries();
    std::lock_guard lock(left.mutex);
    for (const auto& path : written) left.paths.erase(path);
}

void dropLeftEntries(std::vector<std::string>& list, const std::set<std::string>& left) {
    if (left.empty()) return;
    std::erase_if(list, [&](const std::string& entry) { return left.contains(parseEntry(entry).path); });
}

std::string ownEntry(const std::string& path) {
    static const std::string owner = processIdentity(::getpid()).value_or("");
    return owner + ownerSeparator + path;
}

void writeList(Defaults& defaults, const std::vector<std::string>& list) {
    DefaultsArray array;
    array.reserve(list.size());
    for (const auto& entry : list) array.emplace_back(entry);
    defaults.set(pendingWorkingFilesKey, array);
}

void writeIdentityMap(Defaults& defaults, std::string_view key, const std::map<std::string, DefaultsData>& map) {
    if (map.empty()) {
        defaults.remove(key);
        return;
    }
    DefaultsDictionary dictionary;
    for (const auto& [path, data] : map) dictionary.emplace(path, data);
    defaults.set(key, dictionary);
}

// The longest prefix of whole characters (grapheme clusters) within `budget` bytes.
std::string cutToBytes(const std::string& text, std::size_t budget) {
    if (text.size() <= budget) return text;
    std::string best;
    for (const std::string& character : unicode::graphemes(text)) {
        if (best.size() + character.size() > budget) break;
        best += character;
    }
    return best;
}

// Why the register could not take a new entry, for the job that asked: the
// file or folder of the settings store at fault and why, and the volume when
// it is full.
LocalizedError registerWriteError(const std::exception& error) {
    if (const auto* unsaved = dynamic_cast<const Defaults::Unsaved*>(&error)) {
        const auto& notice = unsaved->notice();
        if (notice.cause == Defaults::OpeningNotice::Cause::volumeFull)
            return LocalizedError("output.error.workingRegisterVolumeFull",
                                  {notice.file.parent_path().string(), volumeRootOf(notice.file.parent_path()).string()});
        return LocalizedError(notice.fileIsTheCause ? "output.error.workingRegisterUnwritableFile"
                                                    : "output.error.workingRegisterUnwritable",
                              {defaultsNoticePlace(notice).string(), defaultsCauseText(notice)});
    }
    std::string folder;
    try {
        folder = Defaults::storageDirectory().string();
    } catch (const std::exception&) {
        // No settings folder to name.
    }
    return LocalizedError("output.error.workingRegisterUnwritable", {folder, std::string(error.what())});
}

}  // namespace

// ---- FileIdentity ----

DefaultsData encodeIdentity(const FileIdentity& identity) {
    std::string text = nlohmann::json(identity).dump();
    return DefaultsData{std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::optional<FileIdentity> decodeIdentity(const DefaultsData& data) {
    try {
        return nlohmann::json::parse(data.bytes.begin(), data.bytes.end()).get<FileIdentity>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Names ----

std::string plainPath(const fs::path& url) { return withoutTrailingSlash(url).string(); }

bool isOwnedDirectoryName(const fs::path& url) {
    std::string name = lastComponent(url);
    for (std::string_view prefix : {requestDirectoryPrefix, exportDirectoryPrefix}) {
        if (name.starts_with(prefix) && isUUIDString(std::string_view(name).substr(prefix.size()))) return true;
    }
    return false;
}

bool isWorkingFile(const fs::path& url) {
    std::string name = lastComponent(url);
    if (!name.starts_with(".")) return false;
    return name.find(partMarker) != std::string::npos || name.starts_with(".TarvelloDCP-temp-") ||
           name.starts_with(".TarvelloVadezi-temp-") || name.starts_with(".tarvello-meta-") ||
           isOwnedDirectoryName(url);
}

std::optional<std::string> publishedNameOfWorkingFile(const fs::path& working) {
    const std::string name = lastComponent(working);
    const auto marker = name.find(partMarker);
    if (!name.starts_with(".") || marker == std::string::npos || marker < 2) return std::nullopt;
    const std::string identity = name.substr(marker + partMarker.size());
    const auto dot = identity.find('.');
    return name.substr(1, marker - 1) + (dot == std::string::npos ? std::string() : identity.substr(dot));
}

fs::path makeWorkingURL(const fs::path& destination, Defaults& defaults) {
    fs::path parent = destination.parent_path();
    std::string ext = destination.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::string base = destination.stem().string();
    std::string suffix = std::string(partMarker) + makeUUIDString();
    long budget = 254 - static_cast<long>(suffix.size());
    if (!ext.empty()) budget -= static_cast<long>(ext.size()) + 1;
    std::string name = "." + cutToBytes(base, static_cast<std::size_t>(std::max(budget, 0L))) + suffix;
    if (!ext.empty()) name += "." + ext;
    fs::path url = parent / name;
    // Nothing is written before the entry is: a store that cannot take it fails
    // only the job that asked, with where and why.
    try {
        defaults.requireSaving();
        registerWorkingFile(url, defaults);
    } catch (const std::exception& error) {
        outputLog().error("Arbeitsdatei nicht registriert: " + logPrivate(plainPath(url)) + "; " +
                          logPrivate(error.what()));
        throw registerWriteError(error);
    }
    anchorFolderOf(url, plainPath(url));
    return url;
}

// ---- Register ----

RegisterLock::RegisterLock() {
    processLock().lock();
    int fd = registerLockDescriptor();
    fileLocked_ = fd >= 0 && lockDescriptor(fd, LockKind::exclusive, true);
}

RegisterLock::~RegisterLock() {
    if (fileLocked_) unlockDescriptor(registerLockDescriptor());
    processLock().unlock();
}

RegisterEntry parseEntry(std::string_view entry) {
    auto separator = entry.find(ownerSeparator);
    if (separator == std::string_view::npos) return {std::nullopt, std::string(entry)};
    return {std::string(entry.substr(0, separator)), std::string(entry.substr(separator + 1))};
}

std::vector<std::string> readList(Defaults& defaults) {
    std::vector<std::string> list;
    auto array = defaults.array(pendingWorkingFilesKey);
    if (!array) return list;
    for (const auto& value : *array) {
        if (const auto* text = value.get<std::string>()) list.push_back(*text);
    }
    return list;
}

std::map<std::string, DefaultsData> readIdentityMap(Defaults& defaults, std::string_view key) {
    std::map<std::string, DefaultsData> map;
    auto dictionary = defaults.dictionary(key);
    if (!dictionary) return map;
    for (const auto& [path, value] : *dictionary) {
        const auto* data = value.get<DefaultsData>();
        if (!data) return {};
        map.emplace(path, *data);
    }
    return map;
}

void pruneIdentityRegisters(Defaults& defaults, const std::vector<std::string>& list) {
    std::set<std::string> paths;
    for (const auto& entry : list) paths.insert(parseEntry(entry).path);
    for (std::string_view key : {pendingDirectoryIdentitiesKey, pendingRequestIdentitiesKey}) {
        auto map = readIdentityMap(defaults, key);
        std::erase_if(map, [&](const auto& item) { return !paths.count(item.first); });
        writeIdentityMap(defaults, key, map);
    }
}

void registerWorkingFile(const fs::path& url, Defaults& defaults, std::optional<FileIdentity> identity) {
    std::string path = plainPath(url);
    RegisterLock lock;
    if (identity) {
        auto map = readIdentityMap(defaults, pendingDirectoryIdentitiesKey);
        map[path] = encodeIdentity(*identity);
        writeIdentityMap(defaults, pendingDirectoryIdentitiesKey, map);
    }
    const auto left = leftPaths();
    auto list = readList(defaults);
    dropLeftEntries(list, left);
    list.push_back(ownEntry(path));
    std::size_t ordinary = std::count_if(list.begin(), list.end(), [](const std::string& entry) {
        return !isOwnedDirectoryName(parseEntry(entry).path);
    });
    if (ordinary > registerCap) {
        std::size_t excess = ordinary - registerCap;
        std::vector<std::string> kept;
        for (auto& entry : list) {
            if (excess > 0 && !isOwnedDirectoryName(parseEntry(entry).path)) {
                --excess;
                continue;
            }
            kept.push_back(std::move(entry));
        }
        list = std::move(kept);
    }
    writeList(defaults, list);
    // An entry the store kept in memory alone, its file failing, is no entry.
    defaults.requireSaving();
    forgetLeftPaths(left);
    pruneIdentityRegisters(defaults, list);
}

void recordDirectoryIdentity(const fs::path& url, const FileIdentity& identity, Defaults& defaults) {
    std::string path = plainPath(url);
    RegisterLock lock;
    auto list = readList(defaults);
    // An identity lives only as long as an entry of its path.
    if (std::none_of(list.begin(), list.end(), [&](const std::string& entry) { return parseEntry(entry).path == path; }))
        return;
    auto map = readIdentityMap(defaults, pendingDirectoryIdentitiesKey);
    map[path] = encodeIdentity(identity);
    writeIdentityMap(defaults, pendingDirectoryIdentitiesKey, map);
}

void unregisterWorkingFile(const fs::path& url, Defaults& defaults) {
    std::string path = plainPath(url);
    releaseFolderAnchor(path);
    RegisterLock lock;
    auto left = leftPaths();
    left.insert(path);
    auto list = readList(defaults);
    dropLeftEntries(list, left);
    writeList(defaults, list);
    forgetLeftPaths(left);
    pruneIdentityRegisters(defaults, list);
}

void unregisterPublishedWorkingFile(const fs::path& url, Defaults& defaults) noexcept {
    try {
        unregisterWorkingFile(url, defaults);
    } catch (const std::exception& error) {
        // The output is published; its entry only names a file that is gone, and
        // goes with this process's next write of the register or the next launch.
        outputLog().error("Ausgabe veroeffentlicht, Registereintrag nicht geloescht: " + logPrivate(plainPath(url)) +
                          "; " + logPrivate(error.what()));
        auto& left = leftEntries();
        std::lock_guard guard(left.mutex);
        left.paths.insert(plainPath(url));
    }
}

void registerIfWorkingFile(const fs::path& url, Defaults& defaults) {
    if (!isWorkingFile(url)) return;
    if (!isOwnedDirectoryName(url)) {
        registerWorkingFile(url, defaults);
        return;
    }
    try {
        registerWorkingFile(url, defaults, FileIdentity::of(url));
    } catch (const FileOperationError&) {
    }
}

void discardWorkingFile(const fs::path& url) {
    std::shared_ptr<Defaults> defaults;
    try {
        defaults = TarvelloTestEnvironment::defaults();
    } catch (const std::exception& error) {
        outputLog().error("Einstellungen fuer das Arbeitsdateiregister nicht verfuegbar: " + logPrivate(error.what()));
    }
    if (defaults) {
        discardWorkingFile(url, *defaults);
        return;
    }
    // Without the store the item still goes; its entry waits for a later launch.
    try {
        removeItem(url);
    } catch (const std::exception& error) {
        outputLog().error("Arbeitsdatei konnte nicht entfernt werden: " + logPrivate(plainPath(url)) + "; " +
                          logPrivate(error.what()));
    }
}

void discardWorkingFile(const fs::path& url, Defaults& defaults) noexcept {
    const std::string path = plainPath(url);
    const int folder = takeFolderAnchor(path);
    try {
        const bool removed = removeItem(path);
        // Not where it was made: its folder was moved away while it was written.
        // The name is this run's own (it holds a fresh UUID), so only it goes.
        if (!removed && folder >= 0) {
            struct stat item {};
            const std::string name = url.filename().string();
            if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(item.st_mode) &&
                ::unlinkat(folder, name.c_str(), 0) != 0)
                outputLog().error("Arbeitsdatei im verschobenen Ordner nicht entfernt: " + logPrivate(path) + "; errno " +
                                  std::to_string(errno));
        }
    } catch (const std::exception& error) {
        if (folder >= 0) ::close(folder);
        outputLog().error("Arbeitsdatei konnte nicht entfernt werden: " + logPrivate(path) + "; " +
                          logPrivate(error.what()));
        return;
    }
    if (folder >= 0) ::close(folder);
    // A full settings volume must not turn a finished discard into a failure: the
    // entry stays, and the start-up cleanup drops it once its item is gone.
    try {
        unregisterWorkingFile(url, defaults);
    } catch (const std::exception& error) {
        outputLog().error("Arbeitsdatei entfernt, Registereintrag bleibt: " + logPrivate(path) + "; " +
                          logPrivate(error.what()));
    }
}

}  // namespace tarvello::OutputTransaction
