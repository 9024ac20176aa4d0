/*
 * Turns the description of a queued job into JSON and back, and ties the input files it names to
 * the file system again. The encoder writes one ordered object and leaves nested values to their
 * own encoders; the decoder reads the same keys and throws at the first one it cannot accept. A
 * source carries its path and perhaps a bookmark, and resolve() tries the bookmark first, then the
 * path, handing out an access object that keeps a workspace lease alive. relocated() and
 * protectedInputs() start from the stored path text and resolve no bookmark.
 */
#include "Tarvello/Jobs/Recovery/JobRecoveryDescriptor.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Crypto/Base64.h"
#include "Platform/Files/Bookmark.h"
#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace fs = std::filesystem;
using namespace RecordDecoding;
using Family = JobRecoveryDescriptor::Family;
using ordered_json = nlohmann::ordered_json;

namespace {

// These texts are what stored records hold, so a changed text makes older records of that family
// unreadable. A new family needs its row here and a larger array size.
constexpr RawValues<Family, 7> familyNames{{
    {Family::replaceAudio, "replaceAudio"},
    {Family::audioExtraction, "audioExtraction"},
    {Family::audioCopy, "audioCopy"},
    {Family::audioExport, "audioExport"},
    {Family::videoConvert, "videoConvert"},
    {Family::vadeziUpmix, "vadeziUpmix"},
    {Family::aafProjectExport, "aafProjectExport"},
}};

// A shared lease on the owned temporary workspace that holds `path`: none when
// it lies in none, nothing at all (false) when the workspace cannot be leased.
bool leaseWorkspace(const fs::path& path, OwnedTemporaryWorkspace::Ptr& lease) {
    auto root = TarvelloTemporaryWorkspace::rootForReading(path);
    if (!root) return true;
    // A refused lease becomes false, so that resolve() gives up instead of handing out a file
    // whose workspace it does not hold.
    try {
        lease = OwnedTemporaryWorkspace::acquire(*root, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The error_code overload keeps a failing look-up, such as a folder without permission, from
// throwing; it counts as no file. Links are followed, so a dangling link is no file either.
bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::string_view rawValue(Family family) { return rawValueIn(familyNames, family); }

// A text without a row gives nothing; decodeJobRecoveryDescriptor() turns that into a
// corrupted-data error.
std::optional<Family> recoveryFamilyFromRawValue(std::string_view raw) { return caseIn(familyNames, raw); }

std::optional<JobRecoverySource> JobRecoverySource::make(const std::optional<fs::path>& url, bool wantBookmark) {
    if (!url) return std::nullopt;
    // The path is kept as it was given, not standardized, and relocated() later finds it by
    // exactly this text.
    JobRecoverySource source{url->string(), std::nullopt};
    if (wantBookmark) source.bookmark = Bookmark::make(*url, true);
    return source;
}

// A refused lease ends the search at once, even when it comes from the bookmark's place. A
// bookmark that does not resolve, or resolves to a place without a file, falls through to the
// stored path.
std::optional<ResolvedJobRecoverySource> JobRecoverySource::resolve() const {
    if (bookmark) {
        if (auto resolved = Bookmark::resolve(*bookmark)) {
            OwnedTemporaryWorkspace::Ptr lease;
            if (!leaseWorkspace(resolved->path, lease)) return std::nullopt;
            const fs::path url = resolved->path;
            const bool started = Bookmark::startAccessingSecurityScopedResource(url);
            std::shared_ptr<SecurityScopedAccess> access;
            // The callback carries its own copy of the lease pointer, so the workspace stays
            // leased after the local variable is gone, until the callback is run or destroyed.
            if (started || lease)
                access = std::make_shared<SecurityScopedAccess>([lease]() mutable { lease.reset(); });
            if (fileExists(url)) return ResolvedJobRecoverySource{url, access};
            // The access to the bookmark's place is given back before the stored path is tried,
            // since the result will not carry it.
            if (access) access->stop();
        }
    }
    const fs::path url(path);
    OwnedTemporaryWorkspace::Ptr lease;
    // The lease comes before the look at the file, so that the answer is given while the workspace
    // is held.
    if (!leaseWorkspace(url, lease)) return std::nullopt;
    if (!fileExists(url)) return std::nullopt;
    std::shared_ptr<SecurityScopedAccess> access;
    // A file outside any workspace has nothing to give back, so its access pointer stays null and
    // callers must expect that.
    if (lease) access = std::make_shared<SecurityScopedAccess>([lease]() mutable { lease.reset(); });
    return ResolvedJobRecoverySource{url, access};
}

JobRecoveryDescriptor JobRecoveryDescriptor::relocated(const std::map<std::string, fs::path>& relocation,
                                                       std::map<std::string, JobRecoverySource>& cache) const {
    auto moved = [&](const JobRecoverySource& source) {
        // The cache is asked first, so one old path gives one replacement. When video and audio
        // both name /a/x.mov, the first call makes the new source and its bookmark, and the second
        // gets the same source back.
        if (auto cached = cache.find(source.path); cached != cache.end()) return cached->second;
        auto target = relocation.find(source.path);
        if (target == relocation.end()) throw FileOperationError(FileOperationError::Code::fileNoSuchFile);
        JobRecoverySource replacement{target->second.string(), Bookmark::make(target->second, true)};
        cache.emplace(source.path, replacement);
        return replacement;
    };
    // The work is done on a copy, so a throw leaves this descriptor untouched. Replacements made
    // before the throw do stay in the shared cache.
    JobRecoveryDescriptor copy = *this;
    if (copy.sourceVideo) copy.sourceVideo = moved(*copy.sourceVideo);
    if (copy.sourceAudio) copy.sourceAudio = moved(*copy.sourceAudio);
    for (auto& track : copy.additionalTracks) track = moved(track);
    return copy;
}

std::set<fs::path> JobRecoveryDescriptor::protectedInputs() const {
    std::set<fs::path> inputs;
    if (aafExport) inputs = aafExport->inputURLs();
    std::optional<TarvelloTemporaryWorkspace::Namespace> ns;
    // Without a temporary namespace the files themselves are still listed; only the workspace
    // folders around them are left out.
    try {
        ns = TarvelloTemporaryWorkspace::temporaryNamespace();
    } catch (const std::exception&) {
    }
    auto add = [&](const JobRecoverySource& source) {
        const fs::path path(source.path);
        // Both spellings go in, because cleanup may come across either. If /in/take.wav links to
        // /media/take.wav, the two paths are listed; without a link the set keeps just one.
        inputs.insert(standardizedPath(path));
        inputs.insert(standardizedPath(resolvedPath(path)));
        if (ns)
            if (auto root = TarvelloTemporaryWorkspace::namespaceRoot(path, ns->rawBase, ns->canonicalBase))
                inputs.insert(*root);
    };
    if (sourceVideo) add(*sourceVideo);
    if (sourceAudio) add(*sourceAudio);
    for (const auto& track : additionalTracks) add(track);
    return inputs;
}

ordered_json encodeJobRecoverySource(const JobRecoverySource& source) {
    ordered_json out = ordered_json::object();
    PathJSON::put(out, "path", source.path);
    // JSON has no type for raw bytes, so the bookmark is written as Base64 text; without a
    // bookmark the key is left out.
    if (source.bookmark) out["bookmark"] = base64Encode(*source.bookmark);
    return out;
}

JobRecoverySource decodeJobRecoverySource(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    JobRecoverySource source;
    // The result is dropped on purpose: this call makes a missing key or a wrong type throw under
    // its own name before the value from PathJSON is dereferenced.
    readString(member(coded, "path", path), join(path, "path"));
    source.path = *PathJSON::get(coded, "path");
    if (const json* bookmark = optionalMember(coded, "bookmark")) source.bookmark = readBase64(*bookmark, join(path, "bookmark"));
    return source;
}

ordered_json encodeJobRecoveryDescriptor(const JobRecoveryDescriptor& d) {
    // The plain json type sorts its keys, so a value written through this helper comes out in
    // alphabetical order inside the ordered outer object.
    auto nested = [](const auto& value) {
        nlohmann::json coded;
        to_json(coded, value);
        return ordered_json(coded);
    };
    ordered_json out = ordered_json::object();
    out["id"] = d.id;
    out["family"] = std::string(rawValue(d.family));
    PathJSON::put(out, "displayName", d.displayName);
    if (d.sourceVideo) out["sourceVideo"] = encodeJobRecoverySource(*d.sourceVideo);
    if (d.sourceAudio) out["sourceAudio"] = encodeJobRecoverySource(*d.sourceAudio);
    PathJSON::put(out, "outputPath", d.outputPath);
    if (d.audioPlan) out["audioPlan"] = nested(*d.audioPlan);
    if (d.videoPlan) out["videoPlan"] = encodeVideoConversionPlan(*d.videoPlan);
    if (d.lengthResolution) out["lengthResolution"] = encodeLengthResolution(*d.lengthResolution);
    // The JSON library writes NaN and infinity as null, which is no number for the decoder to read
    // back, so the encoder refuses them here.
    if (!std::isfinite(d.audioStartOffset))
        throw std::invalid_argument("a non-finite start offset cannot be written as JSON");
    out["audioStartOffset"] = d.audioStartOffset;
    if (d.extractVariant) out["extractVariant"] = nested(*d.extractVariant);
    // Written even when there are no tracks, as an empty array, because the decoder requires the
    // key.
    ordered_json tracks = ordered_json::array();
    for (const auto& track : d.additionalTracks) tracks.push_back(encodeJobRecoverySource(track));
    out["additionalTracks"] = std::move(tracks);
    out["isStackSum"] = d.isStackSum;
    if (d.stackSumInsertsConfig) out["stackSumInsertsConfig"] = encodeInsertsConfig(*d.stackSumInsertsConfig);
    if (d.stackSumRouting) out["stackSumRouting"] = encodeStackSumRouting(*d.stackSumRouting);
    if (d.zizurOrerQuality) out["zizurOrerQuality"] = encodeZizurOrerQuality(*d.zizurOrerQuality);
    if (d.vadeziUpmix) out["vadeziUpmix"] = encodeConfiguration(*d.vadeziUpmix);
    if (d.duckSpeechTrackIndices) out["duckSpeechTrackIndices"] = *d.duckSpeechTrackIndices;
    if (d.aafExport) out["aafExport"] = ordered_json(d.aafExport->encoded());
    return out;
}

JobRecoveryDescriptor decodeJobRecoveryDescriptor(const nlohmann::json& coded) {
    requireObject(coded, "");
    JobRecoveryDescriptor d;
    d.id = readUUID(member(coded, "id", ""), "id");
    const std::string familyText = readString(member(coded, "family", ""), "family");
    auto family = recoveryFamilyFromRawValue(familyText);
    // The store catches this and keeps the record's text as it stands, so a job of a family
    // unknown here is not lost.
    if (!family) failCorrupted("family", "Cannot initialize Family from invalid String value " + familyText);
    d.family = *family;
    readString(member(coded, "displayName", ""), "displayName");
    d.displayName = *PathJSON::get(coded, "displayName");
    if (const json* video = optionalMember(coded, "sourceVideo")) d.sourceVideo = decodeJobRecoverySource(*video, "sourceVideo");
    if (const json* audio = optionalMember(coded, "sourceAudio")) d.sourceAudio = decodeJobRecoverySource(*audio, "sourceAudio");
    readString(member(coded, "outputPath", ""), "outputPath");
    d.outputPath = *PathJSON::get(coded, "outputPath");
    if (const json* plan = optionalMember(coded, "audioPlan")) {
        // from_json fills an object that already exists, so the plan is read into a local value
        // and moved in once it is whole.
        AudioConversionPlan audioPlan;
        from_json(*plan, audioPlan);
        d.audioPlan = std::move(audioPlan);
    }
    if (const json* plan = optionalMember(coded, "videoPlan")) d.videoPlan = decodeVideoConversionPlan(*plan);
    if (const json* resolution = optionalMember(coded, "lengthResolution"))
        d.lengthResolution = decodeLengthResolution(*resolution, "lengthResolution");
    d.audioStartOffset = readDouble(member(coded, "audioStartOffset", ""), "audioStartOffset");
    if (const json* variant = optionalMember(coded, "extractVariant")) {
        ExtractAudioVariant extractVariant{};
        from_json(*variant, extractVariant);
        d.extractVariant = extractVariant;
    }
    const json& tracks = member(coded, "additionalTracks", "");
    requireArray(tracks, "additionalTracks");
    // The index goes into the path given to the reader, so that an error can name the element at
    // fault and not just the array.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        d.additionalTracks.push_back(decodeJobRecoverySource(tracks[i], join("additionalTracks", i)));
    d.isStackSum = readBool(member(coded, "isStackSum", ""), "isStackSum");
    if (const json* chain = optionalMember(coded, "stackSumInsertsConfig"))
        d.stackSumInsertsConfig = decodeInsertsConfig(*chain, "stackSumInsertsConfig");
    if (const json* routing = optionalMember(coded, "stackSumRouting")) d.stackSumRouting = decodeStackSumRouting(*routing);
    if (const json* quality = optionalMember(coded, "zizurOrerQuality")) d.zizurOrerQuality = decodeZizurOrerQuality(*quality);
    if (const json* upmix = optionalMember(coded, "vadeziUpmix")) d.vadeziUpmix = decodeConfiguration(*upmix);
    // An empty array gives a list that is present but empty, which does not compare equal to a
    // missing one.
    if (const json* indices = optionalMember(coded, "duckSpeechTrackIndices")) {
        requireArray(*indices, "duckSpeechTrackIndices");
        std::vector<std::int64_t> positions;
        for (std::size_t i = 0; i < indices->size(); ++i)
            positions.push_back(readInt64((*indices)[i], join("duckSpeechTrackIndices", i)));
        d.duckSpeechTrackIndices = std::move(positions);
    }
    if (const json* payload = optionalMember(coded, "aafExport")) d.aafExport = AAFExportJobPayload::decode(*payload, "aafExport");
    return d;
}

}  // namespace tarvello
