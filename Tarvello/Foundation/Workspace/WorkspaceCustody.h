#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"

namespace tarvello::TarvelloTemporaryWorkspace {

inline constexpr std::string_view helperPendingPrefix = ".helper-pending-";
inline constexpr std::string_view helperRunningPrefix = ".helper-running-";
inline constexpr std::string_view helperPendingContent = "launch unresolved";

// Shared leases on the workspaces of other runs that hold a job's input files.
struct InputCustody {
    std::vector<OwnedTemporaryWorkspace::Ptr> leases;
    // Set (fileReadNoPermission) when a needed workspace could not be adopted; then no leases.
    std::optional<FileOperationError> failure;

    void validate() const {
        if (failure) throw *failure;
    }
};

// Takes input custody; never throws.
InputCustody retainInputs(const std::set<std::filesystem::path>& inputs);

// What a running helper left in a workspace so that it stays spared after the
// launching process has ended.
struct HelperRecord {
    std::string root;  // canonical UUID of the workspace holding the record
    std::string processIdentity;
    std::int32_t processGroup = 0;
    friend bool operator==(const HelperRecord&, const HelperRecord&) = default;
};
void to_json(nlohmann::json& json, const HelperRecord& record);
void from_json(const nlohmann::json& json, HelperRecord& record);

// Leases and helper records for one helper tool run. Keep it until the tool ends.
class ChildCustody {
public:
    ChildCustody(std::vector<OwnedTemporaryWorkspace::Ptr> roots, std::string id)
        : roots_(std::move(roots)), id_(std::move(id)) {}
    ChildCustody(const ChildCustody&) = delete;
    ChildCustody& operator=(const ChildCustody&) = delete;

    const std::vector<OwnedTemporaryWorkspace::Ptr>& roots() const { return roots_; }
    const std::string& id() const { return id_; }

    // The tool started: pending records become running records naming it. Without
    // identity or with a group <= 0 the pending records stay. Never throws.
    void launched(const std::optional<std::string>& identity, std::int32_t group) noexcept;
    // The tool never started: the pending records go. Never throws.
    void failedBeforeLaunch() noexcept;

    std::string pendingName() const { return std::string(helperPendingPrefix) + id_; }
    std::string runningName() const { return std::string(helperRunningPrefix) + id_ + ".json"; }

private:
    std::vector<OwnedTemporaryWorkspace::Ptr> roots_;
    std::string id_;
};

// Leases the own workspace and those holding the inputs, and writes a pending
// record into each. Throws the adoption or write error (FileOperationError).
std::unique_ptr<ChildCustody> prepareChild(const std::vector<std::filesystem::path>& inputs);

using HelperEndTest = std::function<bool(const std::string& processIdentity, std::int32_t processGroup)>;

// Whether a helper may still use the workspace folder; every doubt answers true.
bool helperProtection(const std::filesystem::path& folder, const HelperEndTest& isEnded);

// The system's end test: the helper is provably gone and nothing is left in its group.
bool helperHasEnded(const std::string& processIdentity, std::int32_t processGroup);

}  // namespace tarvello::TarvelloTemporaryWorkspace
