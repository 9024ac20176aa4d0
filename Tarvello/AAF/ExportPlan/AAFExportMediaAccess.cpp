/*
 * Checks the source files of a prepared project in two passes and sorts them into usable sources
 * and issues. The first pass, resolveSources, loads the project, computes which frames each
 * essence needs and finds a path for each needed one. The second, resolve, takes that result and
 * tests identity, readability, container, format and length in that order, so an essence gets at
 * most one issue. File reads are shared between essences through maps keyed by media version.
 * verifySourcesUnchanged can later repeat the file state comparison for the accepted sources.
 * Issues also convert to and from JSON here.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "Platform/Coding/RecordDecoding.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Media/PlanarSoundFile.h"

namespace tarvello {

namespace {

using Problem = AAFExportMediaAccess::Problem;
using Issue = AAFExportMediaAccess::Issue;

// One table serves both directions, writing and reading the JSON, so the two cannot drift apart.
// Changing a string makes issues already stored with the old one fail to decode. The array size
// must grow with the enum.
constexpr RecordDecoding::RawValues<Problem, 7> mediaProblemNames{{
    {Problem::unavailable, "unavailable"},
    {Problem::changed, "changed"},
    {Problem::unreadable, "unreadable"},
    {Problem::formatMismatch, "formatMismatch"},
    {Problem::clipMaterialMissing, "clipMaterialMissing"},
    {Problem::requiredHandleMissing, "requiredHandleMissing"},
    {Problem::containerNotEmbeddable, "containerNotEmbeddable"},
}};

// The callback may be empty, which means the work cannot be cancelled.
void checkAccessCancelled(const AAFExportMediaAccess::IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// Returns the exclusive end of the last merged interval, which is the number of frames the file
// must have. With intervals 0 to 100 and 500 to 900 the result is 900. No intervals means 0, so no
// length is demanded.
std::int64_t essenceRequiredEnd(const AAFSourceRequirements::Essence& essence) {
    return essence.mergedIntervals.empty() ? 0 : essence.mergedIntervals.back().end;
}

// The required length has no default, so every issue built here records it, even where it is 0.
// The available length is passed along once a header has been read.
Issue mediaIssue(const std::string& essenceID, Problem problem, std::int64_t required,
            std::optional<std::int64_t> available = std::nullopt, std::optional<std::string> detail = std::nullopt) {
    return {essenceID, problem, required, available, std::move(detail)};
}

// The file state at `url` now, following links as any reader would.
AAFMediaVersion::FileState currentSourceState(const std::filesystem::path& url) {
    struct stat status {};
    // A failed stat counts as unavailable whatever the cause. Inside resolve the handler for this
    // type turns it into the problem "changed", while verifySourcesUnchanged lets it through to
    // its caller.
    if (::stat(url.c_str(), &status) != 0) throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::unavailable);
    return AAFMediaVersion::FileState(status);
}

}  // namespace

std::string_view rawValue(AAFExportMediaAccess::Problem problem) {
    return RecordDecoding::rawValueIn(mediaProblemNames, problem);
}

std::optional<AAFExportMediaAccess::Problem> aafExportMediaProblem(std::string_view raw) {
    return RecordDecoding::caseIn(mediaProblemNames, raw);
}

void to_json(nlohmann::json& json, const AAFExportMediaAccess::Issue& issue) {
    json = nlohmann::json::object();
    json["essenceID"] = issue.essenceID;
    json["problem"] = rawValue(issue.problem);
    // Absent values are left out rather than written as null; the decoder treats these three keys
    // as optional in the same way.
    if (issue.requiredFrames) json["requiredFrames"] = *issue.requiredFrames;
    if (issue.availableFrames) json["availableFrames"] = *issue.availableFrames;
    if (issue.detail) json["detail"] = *issue.detail;
}

// Extends the path with each key, so a decoding error names the exact place in the document.
AAFExportMediaAccess::Issue decodeAAFExportMediaIssue(const nlohmann::json& coded, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(coded, path);
    Issue decoded;
    decoded.essenceID = readString(member(coded, "essenceID", path), join(path, "essenceID"));
    const std::string raw = readString(member(coded, "problem", path), join(path, "problem"));
    const auto problem = aafExportMediaProblem(raw);
    if (!problem)
        throw PlanDecodingError(PlanDecodingError::Kind::dataCorrupted, join(path, "problem"),
                                "unknown media problem \"" + raw + "\"");
    decoded.problem = *problem;
    if (const json* v = optionalMember(coded, "requiredFrames")) decoded.requiredFrames = readInt64(*v, join(path, "requiredFrames"));
    if (const json* v = optionalMember(coded, "availableFrames"))
        decoded.availableFrames = readInt64(*v, join(path, "availableFrames"));
    if (const json* v = optionalMember(coded, "detail")) decoded.detail = readString(*v, join(path, "detail"));
    return decoded;
}

// Being a set, the result holds a file shared by several essences once.
std::set<std::filesystem::path> AAFExportMediaAccess::ResolvedSources::inputURLs() const {
    std::set<std::filesystem::path> urls;
    for (const Candidate& candidate : candidates) urls.insert(candidate.url);
    urls.insert(reference.manifestURL());
    return urls;
}

// Does not look at the files themselves: it settles what is needed and where it should be. An
// essence that cannot be located becomes an issue and the loop goes on, so one pass reports all of
// them.
AAFExportMediaAccess::ResolvedSources AAFExportMediaAccess::resolveSources(
    const AAFPreparedProjectReference& reference, const AAFPreparedProjectStore& store, const IsCancelled& isCancelled,
    const std::optional<std::set<AAFStemRole>>& verbliebeneKategorien) {
    checkAccessCancelled(isCancelled);
    ResolvedSources resolved;
    resolved.reference = reference;
    resolved.project = store.loadProject(reference, isCancelled);
    const AAFPreparedRenderPlan& plan = resolved.project.preparation;
    // Categories that are excluded are left out of the requirements. Their media then have no
    // entry in the map, and the loop below skips them without an issue.
    resolved.requirements = AAFSourceRequirements::compute(plan, plan.excludedCategories(verbliebeneKategorien));

    // The pointers lead into the timeline held by resolved.project, which must not be altered
    // while this map is in use. They do not leave the function, since each candidate receives a
    // copy of its essence.
    std::unordered_map<std::string, const AAFSourceEssence*> essences;
    for (const AAFSourceEssence& essence : plan.timeline.essences) essences.emplace(essence.id, &essence);

    // Remembers successful lookups only. Media that share a path and bookmark reuse the location;
    // after a failed lookup the next one with that key tries again.
    std::map<ExternalKey, std::filesystem::path> externalLocations;
    std::vector<std::shared_ptr<void>> accesses;
    for (const AAFPreparedProject::Media& media : resolved.project.media) {
        checkAccessCancelled(isCancelled);
        const auto requirement = resolved.requirements.find(media.essenceID);
        if (requirement == resolved.requirements.end()) continue;
        const std::int64_t required = essenceRequiredEnd(requirement->second);
        const auto essence = essences.find(media.essenceID);
        // Without an essence there is no format to compare with, and without a recorded version no
        // identity to check, so the media cannot go on to the second pass.
        if (essence == essences.end() || !media.version) {
            resolved.issues.push_back(mediaIssue(media.essenceID, Problem::unavailable, required));
            continue;
        }
        std::optional<std::filesystem::path> location;
        // A file name relative to the project's media folder takes precedence over an external
        // source. With neither, location stays empty and an issue follows.
        if (media.relativeFileName) {
            location = reference.directory / "media" / *media.relativeFileName;
        } else if (media.externalSource) {
            ExternalKey key{media.externalSource->path, media.externalSource->bookmark};
            if (const auto known = externalLocations.find(key); known != externalLocations.end()) {
                location = known->second;
            } else if (auto found = media.externalSource->resolve()) {
                location = *found;
                externalLocations.emplace(std::move(key), *found);
            }
        }
        if (!location) {
            resolved.issues.push_back(mediaIssue(media.essenceID, Problem::unavailable, required));
            continue;
        }
        resolved.candidates.push_back({*essence->second, *location, *media.version});
    }
    checkAccessCancelled(isCancelled);
    resolved.scopes = std::make_shared<ScopeOwner>(ScopeOwner{std::move(accesses)});
    resolved.verbliebeneKategorien = verbliebeneKategorien;
    return resolved;
}

// Each candidate ends as a source or as one issue; every continue below belongs to a recorded
// issue. Cancellation is checked per candidate and handed to the version check, which may take
// long.
AAFExportMediaAccess AAFExportMediaAccess::resolve(const ResolvedSources& resolved, const IsCancelled& isCancelled) {
    checkAccessCancelled(isCancelled);
    const AAFPreparedProjectStore store(resolved.reference.directory.parent_path());
    // The lease lives until the function returns and so spans all reads below. Dropping the
    // variable as unused would end it at once.
    const auto lease = store.leaseDirectory(resolved.reference);

    const AAFPreparedRenderPlan& plan = resolved.project.preparation;
    // Collects the essences played by timeline events that also occur in the prepared plan. The
    // length check further down treats these differently.
    std::unordered_set<std::string> preparedIDs;
    for (const AAFPreparedRenderPlan::Event& event : plan.events) preparedIDs.insert(event.eventID);
    std::unordered_set<std::string> audibleEssences;
    for (const AAFClipEvent& event : plan.timeline.events)
        if (preparedIDs.contains(event.id)) audibleEssences.insert(event.essenceID);

    // Several essences can refer to the same file version, and its header is read once, so the
    // largest need is kept. If one needs 48000 frames and another 96000, the entry is 96000. A new
    // entry starts at 0.
    std::unordered_map<AAFMediaVersion, std::int64_t> requiredByVersion;
    for (const AAFPreparedProject::Media& media : resolved.project.media) {
        const auto requirement = resolved.requirements.find(media.essenceID);
        if (!media.version || requirement == resolved.requirements.end()) continue;
        std::int64_t& stored = requiredByVersion[*media.version];
        stored = std::max(stored, essenceRequiredEnd(requirement->second));
    }

    // A version ends up in exactly one of these two: a hit in headers skips the read, and a
    // version in failedVersions is never read again.
    std::unordered_map<AAFMediaVersion, Header> headers;
    std::unordered_set<AAFMediaVersion> failedVersions;
    AAFExportMediaAccess access;
    access.issues = resolved.issues;
    for (const Candidate& candidate : resolved.candidates) {
        checkAccessCancelled(isCancelled);
        const auto requirement = resolved.requirements.find(candidate.essence.id);
        if (requirement == resolved.requirements.end())
            throw AAFPreparedProjectStore::Failure(AAFPreparedProjectStore::Failure::Case::invalidManifest);
        const std::string& id = candidate.essence.id;
        const std::int64_t required = essenceRequiredEnd(requirement->second);
        // A copy, because the check below may replace it with the version that verify returns. The
        // replacement is used from there on and stored in the source.
        AAFMediaVersion version = candidate.version;

        // Identity: the recorded file, or the same content after a metadata-only change.
        {
            struct stat status {};
            if (::stat(candidate.url.c_str(), &status) != 0) {
                access.issues.push_back(mediaIssue(id, Problem::unavailable, required));
                continue;
            }
            try {
                // Comparing the file state is cheap; the fuller verification runs only when the
                // state differs from the recorded one.
                if (AAFMediaVersion::FileState(status) != version.fileState) version = version.verify(candidate.url, isCancelled);
            } catch (const CancellationError&) {
                // Must come before the catch-all, which would otherwise report a cancelled export
                // as a changed file.
                throw;
            } catch (...) {
                access.issues.push_back(mediaIssue(id, Problem::changed, required));
                continue;
            }
        }

        Header header;
        if (const auto cached = headers.find(version); cached != headers.end()) {
            header = cached->second;
        } else {
            std::optional<Problem> failed;
            try {
                // Thrown to reach the handlers below: a version that failed for an earlier essence
                // yields "unreadable" here without opening the file again.
                if (failedVersions.contains(version))
                    throw FileOperationError(FileOperationError::Code::fileReadCorruptFile);
                header = readHeader(candidate.url, requiredByVersion, version);
                // Compared again after reading, so that a file replaced in the meantime does not
                // lend its header to the recorded version. The header is cached only once this has
                // passed.
                if (currentSourceState(candidate.url) != version.fileState)
                    throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed);
                headers.emplace(version, header);
            } catch (const AAFMediaVersion::Failure&) {
                failed = Problem::changed;
            } catch (const std::exception&) {
                failed = Problem::unreadable;
            }
            if (failed) {
                failedVersions.insert(version);
                access.issues.push_back(mediaIssue(id, *failed, required));
                continue;
            }
        }

        // Comes after the header read, so the issue can give the file's length along with the tag
        // found.
        if (auto tag = unembeddableContainer(candidate.url)) {
            access.issues.push_back(mediaIssue(id, Problem::containerNotEmbeddable, required, header.frames, std::move(tag)));
            continue;
        }
        const AAFRational& rate = candidate.essence.sampleRate;
        // The rate must be a whole number of hertz and equal the file's exactly: 48000/1 matches a
        // header rate of 48000.0, while 30000/1001 is refused for its denominator.
        if (rate.denominator() != 1 || static_cast<double>(rate.numerator()) != header.rate ||
            candidate.essence.channelCount != header.channels) {
            access.issues.push_back(mediaIssue(id, Problem::formatMismatch, required, header.frames));
            continue;
        }
        const AAFSourceRequirements::Essence& essence = requirement->second;
        const bool long_enough = essence.mergedIntervals.empty() ? header.frames >= 0 : header.frames >= required;
        // Separates missing handles from missing clip material. Say the clips end at 900 and 1000
        // frames are required: a file of 950 frames lacks only handles, one of 800 lacks material
        // of the clip itself.
        if (!long_enough) {
            std::int64_t clipEnd = 0;
            for (const AAFSourceRequirements::Event& event : essence.events) clipEnd = std::max(clipEnd, event.clip.end);
            if (header.frames >= clipEnd) {
                access.issues.push_back(mediaIssue(id, Problem::requiredHandleMissing, required, header.frames));
                continue;
            }
            // With clip material missing, an essence outside the collected set becomes an issue.
            // One inside it goes on and is listed as a source with its real, shorter length, so
            // users of sources must not assume that frames covers the requirement.
            if (!audibleEssences.contains(id)) {
                access.issues.push_back(mediaIssue(id, Problem::clipMaterialMissing, required, header.frames));
                continue;
            }
        }
        access.sources.push_back({id, candidate.url, version, rate.numerator(), header.channels, header.frames});
    }
    checkAccessCancelled(isCancelled);

    // Issues from the first pass stand ahead of those found here, so the combined list is no
    // longer in media order. Fewer than two need no sorting.
    if (access.issues.size() >= 2) {
        std::unordered_map<std::string, std::size_t> position;
        for (std::size_t i = 0; i < resolved.project.media.size(); ++i) position[resolved.project.media[i].essenceID] = i;
        const auto rank = [&](const Issue& i) {
            const auto found = position.find(i.essenceID);
            // An essence that is not among the project's media ranks past the last index and so
            // goes to the end. The stable sort keeps equal ranks in the order they were found.
            return found == position.end() ? resolved.project.media.size() : found->second;
        };
        std::stable_sort(access.issues.begin(), access.issues.end(),
                         [&](const Issue& a, const Issue& b) { return rank(a) < rank(b); });
    }
    access.reference = resolved.reference;
    access.project = resolved.project;
    access.requirements = resolved.requirements;
    access.scopes = resolved.scopes;
    // Counts distinct file versions, not essences. The two containers share no entry, so the sum
    // counts none twice.
    access.inspectedPhysicalSourceCount = static_cast<std::int64_t>(headers.size() + failedVersions.size());
    access.verbliebeneKategorien = resolved.verbliebeneKategorien;
    return access;
}

// Compares file states without reading content, against the version as resolve accepted it, which
// may be newer than the one in the project. Stops at the first difference.
void AAFExportMediaAccess::verifySourcesUnchanged() const {
    for (const Source& source : sources)
        if (currentSourceState(source.url) != source.version.fileState)
            throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed);
}

AAFExportMediaAccess::Header AAFExportMediaAccess::readHeader(
    const std::filesystem::path& url, const std::unordered_map<AAFMediaVersion, std::int64_t>& requiredFramesByVersion,
    const AAFMediaVersion& version) {
    PlanarSoundFile file(url);
    Header header{file.sampleRate(), file.channels(), file.length()};
    // The probe shows that the file really delivers audio up to the required end instead of
    // trusting the length in its header. A file shorter than needed is not probed; the length
    // check in resolve deals with it.
    if (const auto n = requiredFramesByVersion.find(version);
        n != requiredFramesByVersion.end() && n->second >= 1 && header.frames >= n->second) {
        // Frames count from 0, so a need of 48000 frames is probed at position 47999.
        file.setFramePosition(n->second - 1);
        PlanarSoundFile::Block block;
        if (file.read(1, block) != 1) throw FileOperationError(FileOperationError::Code::fileReadCorruptFile, url);
    }
    return header;
}

std::optional<std::string> AAFExportMediaAccess::unembeddableContainer(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened or is shorter than 12 bytes yields no tag, which the caller
    // treats like an accepted container.
    if (fd < 0) return std::nullopt;
    // Twelve bytes cover the tag at 0 to 3, the chunk size at 4 to 7, which is ignored, and the
    // form type at 8 to 11.
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        // An interrupted read is repeated, and short reads add up until the buffer is full or the
        // file ends.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != sizeof bytes) return std::nullopt;
    const std::string_view tag(reinterpret_cast<const char*>(bytes), 4);
    const std::string_view form(reinterpret_cast<const char*>(bytes + 8), 4);
    // Tag and form must both fit: a RIFF file whose form is "AVI " is not accepted and comes back
    // as "RIFF".
    if (tag == "RIFF" && form == "WAVE") return std::nullopt;
    if (tag == "FORM" && (form == "AIFF" || form == "AIFC")) return std::nullopt;
    // The tag ends up in the issue's detail, so it is passed on only if all four bytes are
    // printable ASCII. A FLAC file gives "fLaC"; a leading zero byte gives "unknown".
    for (const unsigned char c : tag)
        if (c < 0x20 || c > 0x7E) return std::string("unknown");
    return std::string(tag);
}

}  // namespace tarvello
