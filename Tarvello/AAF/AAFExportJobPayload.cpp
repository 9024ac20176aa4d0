/*
 * Describes an export job as a JSON object that names a prepared project, its source paths and the
 * SHA-256 of a plan kept in a separate file. create checks the plan against the media, decodes its
 * own JSON and writes the plan file; loadPlan later reads that file and accepts it only if size,
 * file state, digest and paths agree. The JSON in coded_ is the record, and the other fields are
 * read from it. Copies share it, so a change puts a new object in place and leaves the old one
 * alone.
 */
#include "Tarvello/AAF/AAFExportJobPayload.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Coding/PathJSON.h"
#include "Platform/Crypto/Base64.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/Bookmark.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"
#include "Tarvello/AAF/Timeline/AAFTrackState.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

using namespace RecordDecoding;

namespace {

// The values are passed by position, so their order here must match the order of the fields in
// ExecutionLimits.
AAFExportJobPayload::ExecutionLimits decodeLimits(const json& coded, const std::string& path) {
    requireObject(coded, path);
    return {readDouble(member(coded, "maximumWorkerDuration", path), join(path, "maximumWorkerDuration")),
            readInt64(member(coded, "maximumReadbackBytes", path), join(path, "maximumReadbackBytes"))};
}

// The kept categories as a sorted set, so that their order plays no part.
json comparable(json coded) {
    // Both sorting and unique are needed, as unique drops only neighbours: ["b","a","b"] becomes
    // ["a","b"]. The parameter is a copy, so the payload's own JSON keeps its order.
    if (auto it = coded.find("verbliebeneKategorien"); it != coded.end() && it->is_array()) {
        std::vector<json> roles(it->begin(), it->end());
        std::sort(roles.begin(), roles.end());
        roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
        *it = json(roles);
    }
    return coded;
}

using PayloadFailure = AAFExportJobPayload::Failure;

[[noreturn]] void refusePayload(PayloadFailure::Case failureCase) { throw PayloadFailure(failureCase); }

std::string upperUUID(std::string text) {
    return ascii::uppercased(text);
}

// lstat describes a symbolic link itself, not its target, so a link put in place of the plan shows
// up as a different state.
AAFMediaVersion::FileState planFileState(const std::filesystem::path& url) {
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0) throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::unavailable);
    return AAFMediaVersion::FileState(status);
}

// Created once, exclusively, and never rewritten; then the project must still load.
void writePlanFile(const std::filesystem::path& url, const std::string& bytes, const AAFPreparedProjectStore& store,
                   const AAFPreparedProjectReference& project) {
    // Checked before the open, so that an oversized plan leaves no file behind.
    if (bytes.size() > static_cast<std::size_t>(AAFExportJobPayload::maximumPlanBytes))
        refusePayload(PayloadFailure::Case::planTooLarge);
    // O_EXCL makes the open fail if the name exists, even as a link. Mode 0600 keeps the plan to
    // its owner.
    UniqueFd fd(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw FileOperationError(FileOperationError::Code::fileWriteUnknown, url, errno);
    writeAll(fd.get(), std::string_view(bytes));
    syncFile(fd.get());
    // release takes the descriptor away from UniqueFd, which prevents a second close and lets an
    // error reported only at close reach the caller.
    if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), "close");
    store.loadProject(project);
}

json encodeRole(AAFStemRole role) { return std::string(rawValue(role)); }

// Plain counts are written in every case, optional ones only when set, so a reader can tell "not
// recorded" from 0.
json encodeReport(const AAFExportReport& r) {
    json out = json::object();
    out["sourceEvents"] = r.sourceEvents;
    out["exportedClips"] = r.exportedClips;
    out["categories"] = json::array();
    for (const auto& c : r.categories)
        out["categories"].push_back({{"role", encodeRole(c.role)}, {"tracks", c.tracks}, {"clips", c.clips}});
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::int64_t>>{
             {"originalFadeSides", r.originalFadeSides}, {"safetyFadeSides", r.safetyFadeSides},
             {"safetyCrossfadeSides", r.safetyCrossfadeSides}, {"categoryCrossfadeSides", r.categoryCrossfadeSides},
             {"mutedClips", r.mutedClips}, {"mediaCount", r.mediaCount}, {"clipGains", r.clipGains},
             {"clipAutomations", r.clipAutomations}, {"trackGains", r.trackGains},
             {"trackAutomations", r.trackAutomations}, {"trackPanAutomations", r.trackPanAutomations},
             {"importLossMessageCount", r.importLossMessageCount},
             {"importUnsupportedRenderAffectingCount", r.importUnsupportedRenderAffectingCount}})
        out[key] = value;
    // An empty list is written as an empty array; an unset one leaves the key out.
    if (r.separatedStereoPairs) {
        out["separatedStereoPairs"] = json::array();
        for (const auto& d : *r.separatedStereoPairs)
            out["separatedStereoPairs"].push_back({{"eventIDs", d.eventIDs}, {"disposition", std::string(rawValue(d.disposition))}});
    }
    out["importLossDescriptions"] = r.importLossDescriptions;
    if (r.importLossNotices) out["importLossNotices"] = *r.importLossNotices;
    // An unset markerCount gives no key, while a count of 0 gives "markerCount": 0.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::optional<std::int64_t>>>{
             {"cleanupMutedClips", r.cleanupMutedClips}, {"cleanupRemovedClips", r.cleanupRemovedClips},
             {"categoryRemovedClips", r.categoryRemovedClips}, {"trimmedToSourceClips", r.trimmedToSourceClips},
             {"droppedWithoutSourceClips", r.droppedWithoutSourceClips}, {"mergedStereoClips", r.mergedStereoClips},
             {"categoryFadeUnsplitClips", r.categoryFadeUnsplitClips}, {"harmonizedStereoPairs", r.harmonizedStereoPairs},
             {"stereoPairLaneClips", r.stereoPairLaneClips}, {"markerCount", r.markerCount}})
        if (value) out[key] = *value;
    if (r.mediaPreparation) {
        json preparation{{"splitChannels", r.mediaPreparation->splitChannels}};
        if (r.mediaPreparation->sampleRate) preparation["sampleRate"] = *r.mediaPreparation->sampleRate;
        out["mediaPreparation"] = preparation;
    }
    return out;
}

}  // namespace

// The cases share one message key; the stored case is what tells them apart in code.
AAFExportJobPayload::Failure::Failure(Case failureCase)
    : LocalizedError("aaf.export.error.project"), case_(failureCase) {}

// Scales the duration with the work in the plan: a base of 600, plus 1 per MiB of media, 1 per
// clip and 1 per 1000 curve points. With 1 GiB, 200 clips and 50,000 points that is 600 + 1024 +
// 200 + 50 = 1874. The readback limit does not depend on the plan.
AAFExportJobPayload::ExecutionLimits AAFExportJobPayload::ExecutionLimits::forPlan(const AAFExportDocument& plan) {
    std::int64_t bytes = 0, clips = 0, points = 0;
    // A negative size counts as 0, so it cannot lower the total.
    for (const auto& media : plan.media) bytes += std::max<std::int64_t>(media.version.fileState.bytes, 0);
    // Fades and automations may be unset; those add no points.
    const auto count = [&points](const auto& curve) {
        if (curve) points += static_cast<std::int64_t>(curve->points.size());
    };
    for (const auto& track : plan.tracks) {
        count(track.automation);
        count(track.panAutomation);
        for (const auto& clip : track.clips) {
            ++clips;
            count(clip.automation);
            count(clip.fadeIn);
            count(clip.fadeOut);
        }
    }
    return {600.0 + static_cast<double>(bytes) / 1048576.0 + static_cast<double>(clips) + static_cast<double>(points) / 1000.0,
            static_cast<std::int64_t>(AAFExportReadLimits::verificationAnswerBytes)};
}

// decode has already read this member as a string, so the lookup relies on that check.
std::string AAFExportJobPayload::planSHA256() const { return coded_->at("planSHA256").get<std::string>(); }

// nullopt means the member is absent, which differs from an empty set. decode checks only that the
// entries are strings, so a role name this program does not know is refused here, not while
// decoding.
std::optional<std::set<AAFStemRole>> AAFExportJobPayload::verbliebeneKategorien() const {
    const auto it = coded_->find("verbliebeneKategorien");
    if (it == coded_->end()) return std::nullopt;
    std::set<AAFStemRole> roles;
    for (const auto& raw : *it)
        if (const auto role = aafStemRoleFromRaw(raw.get<std::string>())) roles.insert(*role);
        else refusePayload(Failure::Case::sourceContractChanged);
    return roles;
}

// The ID is upper-cased so that either spelling of the same UUID leads to the same file name.
std::filesystem::path AAFExportJobPayload::planURL() const {
    return project_.directory / ("export-plan-" + upperUUID(planID_) + ".json");
}

AAFExportJobPayload AAFExportJobPayload::create(const AAFExportDocument& plan, const AAFExportMediaAccess& access,
                                                const AAFPreparedProjectStore& store,
                                                const std::optional<AAFExportReport>& report) {
    // Kept in a named variable so that it lasts until the function returns; an unnamed result
    // would be destroyed on this line.
    const auto lease = store.leaseDirectory(access.reference);
    store.loadProject(access.reference);
    access.verifySourcesUnchanged();
    if (!access.issues.empty()) refusePayload(Failure::Case::sourceContractChanged);
    if (plan.projectID != upperUUID(access.project.id)) refusePayload(Failure::Case::sourceContractChanged);
    std::map<std::string, const AAFExportMediaAccess::Source*> sources;
    // The map points into access.sources, which outlives it. emplace refuses a repeated essenceID,
    // since a second source would otherwise be dropped silently.
    for (const auto& source : access.sources)
        if (!sources.emplace(source.essenceID, &source).second) refusePayload(Failure::Case::sourceContractChanged);
    std::set<std::string> mediaIDs;
    for (const auto& media : plan.media)
        if (!mediaIDs.insert(media.id).second) refusePayload(Failure::Case::sourceContractChanged);
    // Equal counts and a match for each medium together prove a one-to-one pairing. Media {A,B}
    // against sources {A,B,C} fail here; {A,D} against {A,B} pass here and fail at D below.
    if (mediaIDs.size() != sources.size()) refusePayload(Failure::Case::sourceContractChanged);
    for (const auto& media : plan.media) {
        const auto source = sources.find(media.id);
        if (source == sources.end() || source->second->url.string() != media.path || !(source->second->version == media.version))
            refusePayload(Failure::Case::sourceContractChanged);
    }
    // This one string is both hashed and written, so the digest fits the file byte for byte.
    const std::string bytes = plan.canonicalJSON();
    if (bytes.size() > static_cast<std::size_t>(maximumPlanBytes)) refusePayload(Failure::Case::planTooLarge);

    // Several sources may lie in one file. The set lists each path once, as loadPlan demands, and
    // in sorted order.
    std::set<std::string> paths;
    for (const auto& source : access.sources) paths.insert(source.url.string());
    json coded = json::object();
    coded["schemaVersion"] = 1;
    coded["project"] = json(encodeAAFPreparedProjectReference(access.reference));
    // A fresh ID gives a new file name, which the exclusive create in writePlanFile needs.
    coded["planID"] = makeUUIDString();
    coded["planSHA256"] = sha256Hex(bytes);
    coded["sources"] = json::array();
    for (const std::string& path : paths) {
        json entry = json::object();
        PathJSON::put(entry, "path", path);
        // Where no bookmark can be made, the entry carries the path alone.
        if (const auto bookmark = Bookmark::make(path)) entry["bookmark"] = base64Encode(*bookmark);
        coded["sources"].push_back(entry);
    }
    if (report) coded["report"] = encodeReport(*report);
    if (access.verbliebeneKategorien) {
        json roles = json::array();
        for (const AAFStemRole role : *access.verbliebeneKategorien) roles.push_back(encodeRole(role));
        coded["verbliebeneKategorien"] = roles;
    }
    // Decoding the new JSON fills the fields by the same route as a stored payload and applies the
    // same checks. It comes before the write, so refused JSON leaves no plan file.
    AAFExportJobPayload payload = decode(std::move(coded));
    writePlanFile(payload.planURL(), bytes, store, access.reference);
    // The second check catches sources that changed while the plan was being encoded and written.
    access.verifySourcesUnchanged();
    return payload;
}

AAFExportDocument AAFExportJobPayload::loadPlan(const AAFPreparedProjectStore& store) const {
    // decode accepts any integer as the version, so that older or newer payloads can still be
    // held; the plan is refused here.
    if (schemaVersion_ != 1) refusePayload(Failure::Case::invalidPlan);
    const auto lease = store.leaseDirectory(project_);
    const AAFPreparedProject project = store.loadProject(project_);
    const std::filesystem::path url = planURL();
    // Taken before the open and compared again after the read, so that a file replaced or changed
    // in between is noticed.
    const AAFMediaVersion::FileState before = planFileState(url);
    if (before.bytes == 0 || before.bytes > maximumPlanBytes) refusePayload(Failure::Case::planTooLarge);
    // O_NONBLOCK keeps the open from waiting if the path is a pipe; O_NOFOLLOW makes it fail on a
    // symbolic link.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) refusePayload(Failure::Case::invalidPlan);
    std::string bytes;
    std::vector<char> piece(1048576);
    for (;;) {
        // One byte more than the limit is allowed, so growth past it shows without reading the
        // rest. At exactly the limit, room is 1: another byte is refused below, and end of file
        // stops the loop. room never reaches 0, which would look like the end.
        const std::size_t room = static_cast<std::size_t>(maximumPlanBytes) + 1 - bytes.size();
        const ssize_t n = ::read(fd.get(), piece.data(), std::min(piece.size(), room));
        // A signal interrupted the read before any data arrived; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) break;
        bytes.append(piece.data(), static_cast<std::size_t>(n));
        if (bytes.size() > static_cast<std::size_t>(maximumPlanBytes)) refusePayload(Failure::Case::planTooLarge);
    }
    if (static_cast<std::int64_t>(bytes.size()) != before.bytes) refusePayload(Failure::Case::invalidPlan);
    if (!(planFileState(url) == before)) refusePayload(Failure::Case::invalidPlan);
    // Ties the file to this payload: a well-formed plan with other content is refused too.
    if (sha256Hex(bytes) != planSHA256()) refusePayload(Failure::Case::invalidPlan);
    AAFExportDocument plan = AAFExportDocument::decode(std::string_view(bytes));
    std::set<std::string> sourcePaths(sourcePaths_.begin(), sourcePaths_.end()), mediaPaths;
    for (const auto& media : plan.media) mediaPaths.insert(media.path);
    // The size comparison catches a path listed twice in the payload: ["a","a"] shrinks to {"a"}
    // and would otherwise equal the media paths.
    if (plan.schemaVersion != 1 || plan.projectID != upperUUID(project.id) || sourcePaths.size() != sourcePaths_.size() ||
        sourcePaths != mediaPaths)
        refusePayload(Failure::Case::sourceContractChanged);
    // Loaded again for its exceptions alone, so that the plan is returned only if the project
    // still loads after the read.
    store.loadProject(project_);
    return plan;
}

// Writes a renamed plan under a new ID instead of altering the existing file. The old plan file
// stays, so this payload can still load it.
AAFExportJobPayload AAFExportJobPayload::renamingMediaFolder(const std::optional<std::string>& name,
                                                             const AAFPreparedProjectStore& store) const {
    const auto lease = store.leaseDirectory(project_);
    // Runs even when no name is given, so a plan that fails its checks throws here in every case.
    AAFExportDocument plan = loadPlan(store);
    // Nothing to rename: the returned copy shares the JSON and the plan file. A plan without a
    // media folder does not gain one.
    if (!name || !plan.mediaFolder || *plan.mediaFolder == *name) return *this;
    plan.mediaFolder = *name;
    const std::string bytes = plan.canonicalJSON();
    // Sources, report, limits and roles carry over unchanged; only the ID and digest of the plan
    // are replaced.
    json coded = *coded_;
    coded["planID"] = makeUUIDString();
    coded["planSHA256"] = sha256Hex(bytes);
    AAFExportJobPayload renamed = decode(std::move(coded));
    writePlanFile(renamed.planURL(), bytes, store, project_);
    return renamed;
}

AAFExportJobPayload AAFExportJobPayload::decode(const nlohmann::json& coded, const std::string& path) {
    // Checked before the copy: copying a value recurses once per level.
    if (!jsonValueNestingWithin(coded)) failCorrupted(path, "nested too deep");
    return decode(json(coded), path);
}

AAFExportJobPayload AAFExportJobPayload::decode(nlohmann::json&& coded, const std::string& path) {
    // Repeated because callers with a temporary reach this overload directly.
    if (!jsonValueNestingWithin(coded)) failCorrupted(path, "nested too deep");
    requireObject(coded, path);
    AAFExportJobPayload payload;
    payload.schemaVersion_ = readInt64(member(coded, "schemaVersion", path), join(path, "schemaVersion"));
    payload.project_ = decodeAAFPreparedProjectReference(member(coded, "project", path), join(path, "project"));
    payload.planID_ = readUUID(member(coded, "planID", path), join(path, "planID"));
    // Read for the check alone; planSHA256() takes the value from coded_ later.
    readString(member(coded, "planSHA256", path), join(path, "planSHA256"));
    const std::string sourcesPath = join(path, "sources");
    const json& sources = member(coded, "sources", path);
    requireArray(sources, sourcesPath);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string at = join(sourcesPath, i);
        requireObject(sources[i], at);
        payload.sourcePaths_.push_back(
            PathJSON::bytesOr(sources[i], "path", readString(member(sources[i], "path", at), join(at, "path"))));
        // The bookmark is checked as Base64, but its bytes are not kept in a field; it stays in
        // the JSON.
        if (const json* bookmark = optionalMember(sources[i], "bookmark")) readBase64(*bookmark, join(at, "bookmark"));
    }
    if (const json* limits = optionalMember(coded, "executionLimits"))
        payload.executionLimits_ = decodeLimits(*limits, join(path, "executionLimits"));
    if (const json* roles = optionalMember(coded, "verbliebeneKategorien")) {
        const std::string at = join(path, "verbliebeneKategorien");
        requireArray(*roles, at);
        for (std::size_t i = 0; i < roles->size(); ++i) readString((*roles)[i], join(at, i));
    }
    // Must come last: sources, limits and roles refer into coded, and the move empties it. Members
    // this function does not read are kept as well.
    payload.coded_ = std::make_shared<const json>(std::move(coded));
    return payload;
}

// Edits a copy of the JSON, since other payloads may share the present one. Passing nullopt
// removes the member.
void AAFExportJobPayload::setExecutionLimits(const std::optional<ExecutionLimits>& limits) {
    auto coded = std::make_shared<json>(*coded_);
    if (limits) {
        // The JSON library writes NaN and infinity as null, which could not be read back as a
        // number.
        if (!std::isfinite(limits->maximumWorkerDuration))
            throw std::invalid_argument("a non-finite worker duration cannot be written as JSON");
        (*coded)["executionLimits"] = {{"maximumWorkerDuration", limits->maximumWorkerDuration},
                                       {"maximumReadbackBytes", limits->maximumReadbackBytes}};
    } else {
        coded->erase("executionLimits");
    }
    // Assigned after the steps that can throw, so a failure leaves the JSON and the field as they
    // were, still in agreement.
    coded_ = std::move(coded);
    executionLimits_ = limits;
}

// The files the job reads: the sources, the project's manifest and the plan. Being a set, it names
// a shared path once; nothing here checks that the files exist.
std::set<std::filesystem::path> AAFExportJobPayload::inputURLs() const {
    std::set<std::filesystem::path> urls(sourcePaths_.begin(), sourcePaths_.end());
    urls.insert(project_.manifestURL());
    urls.insert(planURL());
    return urls;
}

// Copies share their JSON, so the pointer test settles the common case cheaply. Otherwise the
// whole JSON counts, including planID and report; the order of roles is ignored, the order of
// sources is not.
bool operator==(const AAFExportJobPayload& a, const AAFExportJobPayload& b) {
    if (a.coded_ == b.coded_) return true;
    return comparable(*a.coded_) == comparable(*b.coded_);
}

}  // namespace tarvello
