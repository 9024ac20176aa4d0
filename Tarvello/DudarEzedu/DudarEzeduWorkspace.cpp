/*
 * Manages the folder of one job, laid out as base/batch/job with a staging folder inside. Stems
 * are written to staging under a ".partial" name and renamed when committed, so the extension
 * tells finished files from unfinished ones. A recovery record in the job folder tells which
 * process started the job and from which source. The destructor deletes the job folder unless keep
 * is set, while discard deletes it regardless. The static functions work on the base folder shared
 * by all batches.
 */
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduProvenance.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

// A folder that is missing or cannot be read counts as not empty, so callers leave it alone.
bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    return !error && it == fs::directory_iterator();
}

// The length of the longest prefix of whole UTF-8 characters within `limit` bytes.
std::size_t wholeCharactersWithin(std::string_view text, std::size_t limit) {
    // Steps back while the cut would fall on a UTF-8 continuation byte. For "aé", the bytes 61 C3
    // A9, a limit of 2 lands on A9 and moves back to 1, which keeps just "a".
    std::size_t end = std::min(limit, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

fs::path DudarEzeduWorkspace::baseFolder() { return TarvelloTemporaryWorkspace::directory() / "TarvelloDudarEzedu"; }

DudarEzeduWorkspace::DudarEzeduWorkspace(std::string batchID, std::string jobID)
    : batchID_(std::move(batchID)), jobID_(std::move(jobID)) {
    // Finding the temporary directory can throw; this turns the failure into the same
    // workspaceUnavailable error as a failed folder creation.
    try {
        root_ = baseFolder() / batchID_ / jobID_;
    } catch (const std::exception& e) {
        throw DudarEzeduError::withText(DudarEzeduError::Case::workspaceUnavailable, e.what());
    }
    staging_ = root_ / "staging";
    std::error_code error;
    fs::create_directories(staging_, error);
    if (error) throw DudarEzeduError::withText(DudarEzeduError::Case::workspaceUnavailable, error.message());
}

DudarEzeduWorkspace::~DudarEzeduWorkspace() {
    // Read at destruction, so setKeep(true) must come before that for the files to survive.
    if (keep()) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path DudarEzeduWorkspace::partialFileURL(std::string_view name, std::string_view extension) const {
    const std::string suffix = "." + std::string(extension) + ".partial";
    return staging_ / (safeFileName(name, suffix) + suffix);
}

fs::path DudarEzeduWorkspace::commitPartialFile(const fs::path& partial) const {
    if (partial.extension() != ".partial") return partial;
    fs::path final = partial;
    // Drops only the last extension: "vocals.wav.partial" becomes "vocals.wav". Both names are in
    // the same folder, so the rename replaces an earlier file of that name in one step.
    final.replace_extension();
    fs::rename(partial, final);
    return final;
}

void DudarEzeduWorkspace::purgePartialFiles() const {
    std::error_code error;
    for (fs::directory_iterator it(staging_, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() == ".partial") fs::remove(it->path(), ignored);
    }
}

void DudarEzeduWorkspace::writeRecoveryRecord(const fs::path& source, DudarEzeduMode mode) const {
    try {
        nlohmann::ordered_json record;
        record["batchID"] = batchID_;
        record["jobID"] = jobID_;
        record["sourcePath"] = source.string();
        record["mode"] = mode == DudarEzeduMode::multiStem ? "multiStem" : "vocalsAndInstrumental";
        record["startedAt"] = dudarEzeduReferenceDateSeconds(std::chrono::system_clock::now());
        record["processID"] = static_cast<std::int32_t>(::getpid());
        // The system can hand out a process ID again after a process ends; the launch ID is
        // created anew in each process and tells the two apart.
        record["launchID"] = currentLaunchID();
        // Written under a unique name and then renamed, so a reader of job.json never sees half a
        // record.
        const fs::path temporary = root_ / ("job.json." + makeUUIDString() + ".tmp");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << record.dump();
            if (!out.flush()) {
                std::error_code ignored;
                fs::remove(temporary, ignored);
                return;
            }
        }
        std::error_code error;
        fs::rename(temporary, root_ / "job.json", error);
        if (error) fs::remove(temporary, error);
    } catch (...) {
        // Best effort: a missing record never fails the job.
    }
}

void DudarEzeduWorkspace::discard() const {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    const fs::path batch = root_.parent_path();
    // fs::remove does not delete a folder that has contents, so a job folder added to the batch
    // after the check is not lost.
    if (isEmptyFolder(batch)) fs::remove(batch, ignored);
}

void DudarEzeduWorkspace::setKeep(bool keep) {
    std::lock_guard lock(keepMutex_);
    keep_ = keep;
}

bool DudarEzeduWorkspace::keep() const {
    std::lock_guard lock(keepMutex_);
    return keep_;
}

bool DudarEzeduWorkspace::contains(const fs::path& path) {
    std::string base, p;
    try {
        base = baseFolder().lexically_normal().string();
    } catch (const std::exception&) {
        return false;
    }
    p = path.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The slash keeps out siblings that merely start with the same text, such as
    // "TarvelloDudarEzeduOld". The base folder itself counts as contained.
    return p == base || p.starts_with(base + "/");
}

void DudarEzeduWorkspace::removeBatchFolders(const std::set<std::string>& batchIDs) {
    fs::path base;
    try {
        base = baseFolder();
    } catch (const std::exception&) {
        return;
    }
    std::error_code ignored;
    for (const auto& id : batchIDs)
        if (!id.empty() && id.find('/') == std::string::npos && id != "." && id != "..") fs::remove_all(base / id, ignored);
    if (isEmptyFolder(base)) fs::remove(base, ignored);
}

std::string DudarEzeduWorkspace::safeFileName(std::string_view name, std::string_view suffix) {
    // A file name may have 255 bytes on common file systems, and the suffix takes its share of
    // them.
    const std::int64_t limit = 255 - static_cast<std::int64_t>(suffix.size());
    if (limit < 17) return fnv1aHex(name);
    if (static_cast<std::int64_t>(name.size()) <= limit) return std::string(name);
    // Reserves 16 bytes for the hash and 4 for the ellipsis and the hyphen. With the suffix
    // ".wav.partial" the limit is 243, so up to 223 bytes of the name remain. The hash covers the
    // full name, so long names with the same beginning still differ.
    const std::size_t keep = wholeCharactersWithin(name, static_cast<std::size_t>(limit - 16 - 4));
    return std::string(name.substr(0, keep)) + "\u2026-" + fnv1aHex(name);
}

std::string DudarEzeduWorkspace::fnv1aHex(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : text) {
        // FNV-1a mixes the byte in before it multiplies; the reverse order would give different
        // file names for the same text.
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

const std::string& DudarEzeduWorkspace::currentLaunchID() {
    // Created on the first call and the same for the rest of the process; C++ runs this
    // initialization once even when threads race to it.
    static const std::string id = makeUUIDString();
    return id;
}

}  // namespace tarvello
