#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"

namespace tarvello {

// The folder of one separation job: temporary root / "TarvelloDudarEzedu" /
// batch / job, with the stems being written in "staging" as ".partial" files.
class DudarEzeduWorkspace {
public:
    // Throws DudarEzeduError(workspaceUnavailable) when staging cannot be made.
    DudarEzeduWorkspace(std::string batchID, std::string jobID);
    // Removes the job folder unless it is to be kept.
    ~DudarEzeduWorkspace();
    DudarEzeduWorkspace(const DudarEzeduWorkspace&) = delete;
    DudarEzeduWorkspace& operator=(const DudarEzeduWorkspace&) = delete;

    const std::string& batchID() const { return batchID_; }
    const std::string& jobID() const { return jobID_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& staging() const { return staging_; }

    std::filesystem::path partialFileURL(std::string_view name, std::string_view extension) const;
    // Renames a ".partial" file to its final name, over any file already there:
    // a failed rename keeps the old file. Other paths are answered unchanged.
    // Throws std::filesystem::filesystem_error.
    std::filesystem::path commitPartialFile(const std::filesystem::path& partial) const;
    void purgePartialFiles() const;
    void writeRecoveryRecord(const std::filesystem::path& source, DudarEzeduMode mode) const;
    // Removes the job folder, and the batch folder when it was the last job.
    void discard() const;

    void setKeep(bool keep);
    bool keep() const;

    static std::filesystem::path baseFolder();
    static bool contains(const std::filesystem::path& path);
    static void removeBatchFolders(const std::set<std::string>& batchIDs);
    // Keeps `name` plus `suffix` within 255 bytes, cutting at whole characters.
    static std::string safeFileName(std::string_view name, std::string_view suffix);
    static std::string fnv1aHex(std::string_view text);
    // Made once per process, so every run writes a different one.
    static const std::string& currentLaunchID();

private:
    std::string batchID_;
    std::string jobID_;
    std::filesystem::path root_;
    std::filesystem::path staging_;
    mutable std::mutex keepMutex_;
    bool keep_ = false;
};

}  // namespace tarvello
