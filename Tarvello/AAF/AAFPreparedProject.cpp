/*
 * Turns a prepared project's manifest and its custodian records into JSON and back, checks that
 * the media list fits the plan, and finds external audio on disk. Decoding checks that the fields
 * have the right type and names the key path of a bad one, but it does not compare the media list
 * with the plan's essences. That is left to validate, a separate call on a decoded or newly built
 * project. Encoding runs no such check, so an inconsistent project is written as it stands.
 */
#include "Tarvello/AAF/AAFPreparedProject.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Crypto/Base64.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/Bookmark.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

namespace {

// Reads the number at 64 bits and narrows it only after the range check. A bare cast would wrap:
// 4294967297 would become process 1, and custody would then be judged for the wrong process.
// Negative values that fit pass here; processCustody treats them as foreign.
std::int32_t readProcessID(const nlohmann::json& coded, std::string_view key) {
    using namespace RecordDecoding;
    const std::int64_t value = readInt64(member(coded, key, ""), std::string(key));
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        failCorrupted(std::string(key), "Number does not fit in Int32.");
    return static_cast<std::int32_t>(value);
}

[[noreturn]] void invalidManifest() {
    throw AAFPreparedProjectStore::Failure(AAFPreparedProjectStore::Failure::Case::invalidManifest);
}

}  // namespace

// A bookmark that resolves wins, and its path is returned without an existence test here.
// Otherwise the stored path counts, but only if something exists there. The result is empty when
// neither leads anywhere, and the recorded media version is not compared.
std::optional<std::filesystem::path> AAFPreparedProject::ExternalSource::resolve() const {
    if (bookmark)
        if (auto resolved = Bookmark::resolve(*bookmark)) return resolved->path;
    if (path.empty()) return std::nullopt;
    // With an error_code, a file system error such as a denied folder reads as not found instead
    // of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return std::filesystem::path(path);
}

void AAFPreparedProject::validate() const {
    std::vector<std::string> ids;
    for (const AAFSourceEssence& essence : preparation.timeline.essences) ids.push_back(essence.id);
    validateMedia(schemaVersion, media, ids);
}

void AAFPreparedProject::validateMedia(std::int64_t schemaVersion, const std::vector<Media>& media,
                                       const std::vector<std::string>& essenceIDs) {
    if (schemaVersion != 1) invalidManifest();
    std::set<std::string> seen;
    // A repeated essenceID has to fail here, because the set comparison below would hide it:
    // entries A, A, B collapse to the same set as A, B.
    for (const Media& entry : media)
        if (!seen.insert(entry.essenceID).second) invalidManifest();
    // Equality checks both directions. With essences A and B, a list holding only A fails, and so
    // does one holding A, B and C.
    if (seen != std::set<std::string>(essenceIDs.begin(), essenceIDs.end())) invalidManifest();
    for (const Media& entry : media) {
        // Each form also demands that the other forms' fields are absent, so at most one of the
        // three flags can be true. A file name without a version, or a version beside an
        // unavailableReason, matches none and is rejected.
        const bool copy = entry.relativeFileName && entry.version && !entry.externalSource && !entry.unavailableReason;
        const bool external = entry.externalSource && entry.version && !entry.relativeFileName && !entry.unavailableReason;
        const bool unavailable =
            entry.unavailableReason && !entry.relativeFileName && !entry.externalSource && !entry.version;
        if (!copy && !external && !unavailable) invalidManifest();
        if (entry.relativeFileName) {
            const std::string& name = *entry.relativeFileName;
            // The name must be a single path component, so that joining it to a folder cannot lead
            // out of it: "take.wav" passes, "../take.wav" and "a/take.wav" do not. The explicit
            // length 3 brings the NUL into the searched characters; a view made from the bare
            // literal would end before it.
            if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
                invalidManifest();
        }
    }
}

// Unset optionals are left out rather than written as null, so the keys that are present show
// which form the entry has.
nlohmann::json encodeAAFPreparedProjectMedia(const AAFPreparedProject::Media& media) {
    nlohmann::json out = nlohmann::json::object();
    out["essenceID"] = media.essenceID;
    if (media.relativeFileName) out["relativeFileName"] = *media.relativeFileName;
    if (media.externalSource) {
        nlohmann::json source = nlohmann::json::object();
        PathJSON::put(source, "path", media.externalSource->path);
        if (media.externalSource->bookmark) source["bookmark"] = base64Encode(*media.externalSource->bookmark);
        out["externalSource"] = std::move(source);
    }
    if (media.version) out["version"] = *media.version;
    if (media.unavailableReason) out["unavailableReason"] = *media.unavailableReason;
    return out;
}

AAFPreparedProject::Media decodeAAFPreparedProjectMedia(const nlohmann::json& coded, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(coded, path);
    AAFPreparedProject::Media media;
    media.essenceID = readString(member(coded, "essenceID", path), join(path, "essenceID"));
    if (const auto* name = optionalMember(coded, "relativeFileName"))
        media.relativeFileName = readString(*name, join(path, "relativeFileName"));
    if (const auto* source = optionalMember(coded, "externalSource")) {
        const std::string sourcePath = join(path, "externalSource");
        requireObject(*source, sourcePath);
        AAFPreparedProject::ExternalSource external;
        // The plain "path" string is required even when a byte form stands beside it, because the
        // fallback argument is read before bytesOr runs.
        external.path =
            PathJSON::bytesOr(*source, "path", readString(member(*source, "path", sourcePath), join(sourcePath, "path")));
        if (const auto* bookmark = optionalMember(*source, "bookmark"))
            external.bookmark = readBase64(*bookmark, join(sourcePath, "bookmark"));
        media.externalSource = std::move(external);
    }
    if (const auto* version = optionalMember(coded, "version")) {
        // The version's own conversion throws the JSON library's exceptions. They are turned into
        // the decoding error used for the other fields, with the key path added.
        try {
            media.version = version->get<AAFMediaVersion>();
        } catch (const nlohmann::json::exception& e) {
            failCorrupted(join(path, "version"), e.what());
        }
    }
    if (const auto* reason = optionalMember(coded, "unavailableReason"))
        media.unavailableReason = readString(*reason, join(path, "unavailableReason"));
    return media;
}

nlohmann::json encodeAAFPreparedProject(const AAFPreparedProject& project) {
    nlohmann::json out = nlohmann::json::object();
    out["schemaVersion"] = project.schemaVersion;
    out["id"] = project.id;
    out["preparation"] = project.preparation;
    out["diagnostics"] = project.diagnostics;
    nlohmann::json media = nlohmann::json::array();
    for (const auto& entry : project.media) media.push_back(encodeAAFPreparedProjectMedia(entry));
    out["media"] = std::move(media);
    return out;
}

// A successful decode does not make the project valid. A schemaVersion of 2, or media that misses
// an essence, still decodes and is only rejected by validate.
AAFPreparedProject decodeAAFPreparedProject(const nlohmann::json& coded) {
    using namespace RecordDecoding;
    requireObject(coded, "");
    AAFPreparedProject project;
    project.schemaVersion = readInt64(member(coded, "schemaVersion", ""), "schemaVersion");
    project.id = readUUID(member(coded, "id", ""), "id");
    project.preparation = decodeAAFPreparedRenderPlan(member(coded, "preparation", ""), "preparation");
    project.diagnostics = decodeAAFImportDiagnostics(member(coded, "diagnostics", ""), "diagnostics");
    const auto& media = member(coded, "media", "");
    requireArray(media, "media");
    for (std::size_t i = 0; i < media.size(); ++i)
        project.media.push_back(decodeAAFPreparedProjectMedia(media[i], join("media", i)));
    return project;
}

nlohmann::json encodeAAFPreparedProjectCustodian(const AAFPreparedProjectCustodian& custodian) {
    nlohmann::json out = nlohmann::json::object();
    out["project"] = custodian.project;
    out["nonce"] = custodian.nonce;
    out["device"] = custodian.device;
    out["inode"] = custodian.inode;
    out["process"] = custodian.process;
    if (custodian.processIdentity) out["processIdentity"] = *custodian.processIdentity;
    return out;
}

// Checks the record by itself. Whether it belongs to the project whose folder it lies in is
// decided in projectCustody, which compares project, nonce, device and inode with the marker.
AAFPreparedProjectCustodian decodeAAFPreparedProjectCustodian(const nlohmann::json& coded) {
    using namespace RecordDecoding;
    requireObject(coded, "");
    AAFPreparedProjectCustodian custodian;
    custodian.project = readUUID(member(coded, "project", ""), "project");
    custodian.nonce = readUUID(member(coded, "nonce", ""), "nonce");
    custodian.device = readUInt64(member(coded, "device", ""), "device");
    custodian.inode = readUInt64(member(coded, "inode", ""), "inode");
    custodian.process = readProcessID(coded, "process");
    if (const auto* identity = optionalMember(coded, "processIdentity"))
        custodian.processIdentity = readString(*identity, "processIdentity");
    return custodian;
}

// Whitespace and key order change the digest, so pass the bytes as stored, not a fresh encoding of
// the decoded project.
std::string aafManifestDigest(std::string_view bytes) { return sha256Hex(bytes); }

}  // namespace tarvello
