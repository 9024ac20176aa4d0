#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"

#include <cerrno>
#include <cstdint>
#include <csignal>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello::TarvelloTemporaryWorkspace {
namespace fs = std::filesystem;
using Ptr = OwnedTemporaryWorkspace::Ptr;

void to_json(nlohmann::json& json, const HelperRecord& record) {
    json = nlohmann::json{
        {"root", record.root}, {"processIdentity", record.processIdentity}, {"processGroup", record.processGroup}};
}

void from_json(const nlohmann::json& json, HelperRecord& record) {
    std::string root = json.at("root").get<std::string>();
    if (!isUUIDString(root)) throw std::invalid_argument("helper record root is not a UUID");
    record.root = uppercaseUUIDText(root);
    record.processIdentity = json.at("processIdentity").get<std::string>();
    // Checked before narrowing: a group out of range must not wrap to a real one.
    const auto& group = json.at("processGroup");
    if (!group.is_number_integer() || group.get<std::int64_t>() < INT32_MIN || group.get<std::int64_t>() > INT32_MAX)
        throw std::invalid_argument("helper record group out of range");
    record.processGroup = static_cast<std::int32_t>(group.get<std::int64_t>());
}

InputCustody retainInputs(const std::set<fs::path>& inputs) {
    std::set<fs::path> roots;
    for (const fs::path& input : inputs)
        if (auto root = rootForReading(input)) roots.insert(*root);
    if (const auto& own = owner()) roots.erase(own->directory());

    InputCustody custody;
    for (const fs::path& root : roots) {
        try {
            custody.leases.push_back(OwnedTemporaryWorkspace::acquire(root));
        } catch (...) {
            custody.leases.clear();
            custody.failure = workspaceRefusal(root, "its inputs cannot be held");
            break;
        }
    }
    return custody;
}

std::unique_ptr<ChildCustody> prepareChild(const std::vector<fs::path>& inputs) {
    std::vector<Ptr> roots;
    if (const auto& own = owner()) roots.push_back(own);
    for (const fs::path& input : inputs) {
        auto root = rootForReading(input);
        if (!root) continue;
        bool known = false;
        for (const Ptr& held : roots) known = known || held->directory() == *root;
        if (!known) roots.push_back(OwnedTemporaryWorkspace::acquire(*root));
    }

    auto custody = std::make_unique<ChildCustody>(std::move(roots), makeUUIDString());
    std::vector<fs::path> written;
    try {
        for (const Ptr& root : custody->roots()) {
            fs::path record = root->directory() / custody->pendingName();
            writeNewFile(record, helperPendingContent);
            written.push_back(record);
        }
    } catch (...) {
        for (const fs::path& record : written) ::unlink(record.c_str());
        throw;
    }
    return custody;
}

void ChildCustody::launched(const std::optional<std::string>& identity, std::int32_t group) noexcept {
    if (!identity || group <= 0) return;
    for (const Ptr& root : roots_) {
        try {
            std::string name = root->directory().filename().string();
            if (!isUUIDString(name)) continue;
            std::string encoded = nlohmann::json(HelperRecord{uppercaseUUIDText(name), *identity, group}).dump();
            // A half-written record would only protect for good: it is not left behind.
            writeNewFile(root->directory() / runningName(), encoded);
            ::unlink((root->directory() / pendingName()).c_str());
        } catch (...) {
            // The pending record stays and keeps the workspace spared.
        }
    }
}

void ChildCustody::failedBeforeLaunch() noexcept {
    for (const Ptr& root : roots_) ::unlink((root->directory() / pendingName()).c_str());
}

bool helperProtection(const fs::path& folder, const HelperEndTest& isEnded) {
    std::vector<std::string> names;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return true;
    } catch (...) {
        return true;
    }
    const auto folderIdentity = OwnedTemporaryWorkspace::identifier(folder);
    for (const std::string& name : names) {
        if (name.starts_with(helperPendingPrefix)) return true;
        if (!name.starts_with(helperRunningPrefix)) continue;
        auto bytes = readSmallRecord(folder, name, 4096);
        if (!bytes) return true;
        HelperRecord record;
        try {
            record = nlohmann::json::parse(*bytes).get<HelperRecord>();
        } catch (...) {
            return true;
        }
        if (!folderIdentity || record.root != *folderIdentity) return true;
        if (record.processGroup <= 0) return true;
        try {
            if (!isEnded || !isEnded(record.processIdentity, record.processGroup)) return true;
        } catch (...) {
            return true;
        }
    }
    return false;
}

bool helperHasEnded(const std::string& processIdentity, std::int32_t processGroup) {
    if (!isProcessIdentityGone(processIdentity)) return false;
    if (processGroup <= 0) return false;
    return ::kill(-processGroup, 0) != 0 && errno == ESRCH;
}

}  // namespace tarvello::TarvelloTemporaryWorkspace
