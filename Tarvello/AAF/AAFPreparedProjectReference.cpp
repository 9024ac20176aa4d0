/*
 * Converts project references and ownership markers to JSON and back. The encoders use ordered
 * JSON, so keys are written in the order of the assignments, and moving a line changes the bytes.
 * The decoders check types and formats only; nothing here looks at the disk, so a decoded
 * reference may point at a folder that is gone or has been replaced. The device and inode numbers
 * carried by both records let the store find that out later.
 */
#include "Tarvello/AAF/AAFPreparedProjectReference.h"

#include <limits>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Files/FileURL.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

using namespace RecordDecoding;

nlohmann::ordered_json encodeAAFPreparedProjectReference(const AAFPreparedProjectReference& reference) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = reference.id;
    out["directory"] = fileURLString(reference.directory, true);
    out["ownershipNonce"] = reference.ownershipNonce;
    out["directoryDevice"] = reference.directoryDevice;
    out["directoryInode"] = reference.directoryInode;
    out["manifestSHA256"] = reference.manifestSHA256;
    // Taken from the project's file name when its composition has none.
    PathJSON::put(out, "displayName", reference.displayName);
    return out;
}

// The path argument is the position of this object inside a larger record and is put before each
// key, so an error names the nested field. It is empty when the reference is the whole document.
AAFPreparedProjectReference decodeAAFPreparedProjectReference(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    AAFPreparedProjectReference reference;
    reference.id = readUUID(member(coded, "id", path), join(path, "id"));
    const std::string url = readString(member(coded, "directory", path), join(path, "directory"));
    // Text that does not convert to a path gives an empty result, which must be refused before the
    // dereference below.
    auto directory = pathFromFileURL(url);
    if (!directory) failCorrupted(join(path, "directory"), "Invalid URL string.");
    reference.directory = *directory;
    reference.ownershipNonce = readUUID(member(coded, "ownershipNonce", path), join(path, "ownershipNonce"));
    reference.directoryDevice = readUInt64(member(coded, "directoryDevice", path), join(path, "directoryDevice"));
    reference.directoryInode = readUInt64(member(coded, "directoryInode", path), join(path, "directoryInode"));
    // Only checked to be a string; its length and hex digits are not looked at here.
    reference.manifestSHA256 = readString(member(coded, "manifestSHA256", path), join(path, "manifestSHA256"));
    reference.displayName =
        PathJSON::bytesOr(coded, "displayName", readString(member(coded, "displayName", path), join(path, "displayName")));
    return reference;
}

nlohmann::ordered_json encodeAAFPreparedProjectMarker(const AAFPreparedProjectMarker& marker) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["project"] = marker.project;
    out["nonce"] = marker.nonce;
    out["device"] = marker.device;
    out["inode"] = marker.inode;
    out["creatingProcess"] = marker.creatingProcess;
    // Left out when unknown. processCustody then has only the process number to go by and cannot
    // notice that the number was reused.
    if (marker.processIdentity) out["processIdentity"] = *marker.processIdentity;
    return out;
}

AAFPreparedProjectMarker decodeAAFPreparedProjectMarker(const nlohmann::json& coded) {
    requireObject(coded, "");
    AAFPreparedProjectMarker marker;
    marker.project = readUUID(member(coded, "project", ""), "project");
    marker.nonce = readUUID(member(coded, "nonce", ""), "nonce");
    marker.device = readUInt64(member(coded, "device", ""), "device");
    marker.inode = readUInt64(member(coded, "inode", ""), "inode");
    // Read at 64 bits first, since a direct narrowing would turn 4294967297 into 1 and name
    // another process as the creator. Zero and negative numbers are accepted here; sweep skips
    // such folders and processCustody calls them foreign.
    const std::int64_t creator = readInt64(member(coded, "creatingProcess", ""), "creatingProcess");
    if (creator < std::numeric_limits<std::int32_t>::min() || creator > std::numeric_limits<std::int32_t>::max())
        failCorrupted("creatingProcess", "Number does not fit in Int32.");
    marker.creatingProcess = static_cast<std::int32_t>(creator);
    if (const json* identity = optionalMember(coded, "processIdentity"))
        marker.processIdentity = readString(*identity, "processIdentity");
    return marker;
}

}  // namespace tarvello
