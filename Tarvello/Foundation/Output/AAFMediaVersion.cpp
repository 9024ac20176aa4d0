#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

#include <nlohmann/json.hpp>

namespace tarvello::AAFMediaVersion {
namespace {

const char* keyFor(FailureCase failureCase) {
    switch (failureCase) {
    case FailureCase::unavailable: return "aaf.mediaVersion.unavailable";
    case FailureCase::notRegularFile: return "aaf.mediaVersion.notRegularFile";
    case FailureCase::changed: return "aaf.mediaVersion.changed";
    case FailureCase::invalidDigest: return "aaf.mediaVersion.invalidDigest";
    case FailureCase::destinationExists: return "aaf.mediaVersion.destinationExists";
    case FailureCase::writeFailed: return "aaf.mediaVersion.writeFailed";
    }
    return "aaf.mediaVersion.unavailable";
}

}  // namespace

Failure::Failure(FailureCase failureCase) : LocalizedError(keyFor(failureCase)), case_(failureCase) {}

FileState::FileState(const struct stat& status) {
    if (!S_ISREG(status.st_mode) || status.st_size < 0) throw Failure(FailureCase::notRegularFile);
    device = static_cast<std::int64_t>(status.st_dev);
    inode = status.st_ino;
    bytes = status.st_size;
    modifiedSeconds = status.st_mtim.tv_sec;
    modifiedNanoseconds = status.st_mtim.tv_nsec;
    changedSeconds = status.st_ctim.tv_sec;
    changedNanoseconds = status.st_ctim.tv_nsec;
}

void to_json(nlohmann::json& json, const FileState& s) {
    json = nlohmann::json{{"device", s.device},
                          {"inode", s.inode},
                          {"bytes", s.bytes},
                          {"modifiedSeconds", s.modifiedSeconds},
                          {"modifiedNanoseconds", s.modifiedNanoseconds},
                          {"changedSeconds", s.changedSeconds},
                          {"changedNanoseconds", s.changedNanoseconds}};
}

void from_json(const nlohmann::json& json, FileState& s) {
    json.at("device").get_to(s.device);
    json.at("inode").get_to(s.inode);
    json.at("bytes").get_to(s.bytes);
    json.at("modifiedSeconds").get_to(s.modifiedSeconds);
    json.at("modifiedNanoseconds").get_to(s.modifiedNanoseconds);
    json.at("changedSeconds").get_to(s.changedSeconds);
    json.at("changedNanoseconds").get_to(s.changedNanoseconds);
}

}  // namespace tarvello::AAFMediaVersion
