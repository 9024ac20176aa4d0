/*
 * Follows a Source Clip through the Source Mobs it refers to until one has an audio descriptor,
 * then turns that mob into an essence record with format, file and codec. resolveSourceClip
 * delivers the mob, the summed offset in seconds and the channel; makeEssence takes that result
 * and gets the audio from the project itself or, through resolveExternal, from files near it. Both
 * look mobs up in mobMap and mediaMap, which must be filled beforehand. An empty result goes with
 * a reason in verlustGrund or an unsupported entry. Essences and the two folder indexes are built
 * at first need and then kept in the Mapper.
 */
#include <algorithm>
#include <system_error>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"
#include "TarvelloOMFHelper/Reader/AudioProbe.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Upper bound for what is read of an embedded value or a descriptor summary when just the audio
// format is wanted: 256 KiB.
constexpr std::int64_t essenceProbeBytes = 262144;

// Index keys and lookup keys both go through this function, so a name matches whatever its case.
std::string lowercasedName(std::string text) {
    return unicode::lowercased(text);
}

// A file URL's path, for "file:" locators; nothing for any other scheme.
std::optional<fs::path> fileURLPath(const std::string& text) {
    if (!text.starts_with("file://")) return std::nullopt;
    std::string rest = text.substr(7);
    if (rest.starts_with("localhost/")) rest = rest.substr(9);
    if (!rest.starts_with("/")) return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // The bound and both digit checks keep stoi from throwing; "%20" becomes a space, while a
        // stray "%" or one at the end is copied as it stands. The casts are needed because
        // isxdigit is undefined for negative char values.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            decoded += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    // A NUL would cut the path short where the system reads it.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(decoded);
}

// Whether `file` is a regular file that, with every link resolved, lies inside `root`.
bool regularFileWithin(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so a missing file is answered with false
    // here.
    const fs::path resolved = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(resolved, ec)) return false;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    // Compares whole path components, not characters: "/a/media2/x.wav" is not inside "/a/media",
    // though the text begins the same. The file is inside when the root's components run out
    // first.
    auto [baseEnd, ignored] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return baseEnd == base.end();
}

}  // namespace

// Walks the chain one clip per call. `rate` is the edit rate in which this clip's StartTime counts
// and is divided by, so it must not be zero; the recursive call passes a rate already checked to
// be positive. `initialTrim` carries the seconds summed up so far.
std::optional<ResolvedSource> Mapper::resolveSourceClip(std::uint32_t clip, const AAFRational& rate,
                                                        const AAFRational& initialTrim, int depth,
                                                        std::set<std::uint32_t> visited) {
    const std::string clipPath = "SCLP[" + std::to_string(clip) + "]";
    // The visited set stops a chain that returns to an earlier clip; the depth limit bounds a long
    // one without a loop. Counted from depth 0, 32 clips can be followed.
    if (depth > 31 || visited.contains(clip)) {
        addUnsupported("source reference cycle/depth limit", clipPath);
        return std::nullopt;
    }
    auto mobID = doc.uid(clip, {"OMFI:SCLP:SourceID"});
    // A zero ID names no mob, so it is handled like a missing one and the chain ends here.
    if (!mobID || *mobID == OMFUID::zero()) {
        verlustGrund = "the Source Clip carries no Source ID";
        return std::nullopt;
    }
    const std::string mobText = mobID->text();
    auto mob = mobMap.find(*mobID);
    if (mob == mobMap.end()) {
        diagnostics.push_back("Unresolved Source Mob " + mobText + " for SCLP " + std::to_string(clip));
        verlustGrund = "the referenced Source Mob " + mobText + " is not contained in the file";
        return std::nullopt;
    }
    const std::uint32_t trackID = doc.uint32(clip, {"OMFI:SCLP:SourceTrackID"}).value_or(0);
    const std::int64_t start = doc.int64(clip, {"OMFI:SCLP:StartTime"}).value_or(0);
    auto slot = findSlot(mob->second, trackID);
    // A slot without an edit rate is of no more use than a missing slot, since the origin below
    // could not be turned into seconds.
    auto slotRate = slot ? doc.rational(*slot, {"OMFI:MSLT:EditRate"}) : std::nullopt;
    if (!slot || !slotRate) {
        diagnostics.push_back("Source Mob " + mobText + " has no TrackID " + std::to_string(trackID));
        verlustGrund = "Source Mob " + mobText + " has no track " + std::to_string(trackID);
        return std::nullopt;
    }
    const AAFRational sourceRate = slotRate->aaf();
    if (!(sourceRate > AAFRational::zero)) {
        diagnostics.push_back("Source Mob " + mobText + " has a nonpositive edit rate");
        verlustGrund = "the referenced Source Mob track has a nonpositive edit rate";
        return std::nullopt;
    }
    auto trackDescription = doc.objectRef(*slot, {"OMFI:MSLT:TrackDesc"});
    const std::int64_t origin = trackDescription ? doc.int64(*trackDescription, {"OMFI:TRKD:Origin"}).value_or(0) : 0;
    // StartTime counts in the clip's own rate, the origin in that of the slot it points to, so
    // each is divided by its own before adding. With a trim of 1/2 s, a start of 48000 at 48000
    // and an origin of 50 at 25, the offset is 1/2 + 1 + 2 = 7/2 s.
    const AAFRational offset = initialTrim + AAFRational(start) / rate + AAFRational(origin) / sourceRate;

    if (doc.classID(mob->second) == "SMOB") {
        if (auto descriptor = doc.objectRef(mob->second, {"OMFI:SMOB:MediaDescription"})) {
            const auto descriptorClass = doc.classID(*descriptor);
            // The two audio descriptor classes suffice by themselves; another class counts as
            // audio if it has a sample rate and its mob has a sound slot.
            const bool audio = descriptorClass == "WAVD" || descriptorClass == "AIFD" ||
                               (doc.rational(*descriptor, {"OMFI:MDFL:SampleRate"}) && descriptorHasAudioHint(*descriptor));
            if (audio) {
                ResolvedSource resolved{mob->second, *mobID, offset, std::nullopt};
                auto physical = trackDescription ? doc.int32(*trackDescription, {"OMFI:TRKD:PhysicalTrack"}) : std::nullopt;
                // PhysicalTrack counts from 1 and channelIndex from 0, so track 2 gives channel 1.
                // A missing track or one below 1 leaves the channel open.
                if (const int track = physical.value_or(0); track >= 1) resolved.channelIndex = track - 1;
                return resolved;
            }
        }
    }
    auto segment = doc.objectRef(*slot, {"OMFI:MSLT:Segment"});
    auto segmentClass = segment ? doc.classID(*segment) : std::nullopt;
    // Reached for a mob without an audio descriptor, which may itself refer to a further source.
    // Just a Source Clip directly in the slot is followed; another segment is reported, as one
    // offset could not describe it.
    if (segmentClass == "SCLP") {
        visited.insert(clip);
        // The next clip lies in this slot, so its StartTime counts in sourceRate.
        return resolveSourceClip(*segment, sourceRate, offset, depth + 1, std::move(visited));
    }
    addUnsupported("Source Mob " + mobText + " TrackID " + std::to_string(trackID) + " resolves through " +
                       segmentClass.value_or("no segment") + ", not a direct Source Clip",
                   clipPath);
    return std::nullopt;
}

// Returns the first slot whose track description has the wanted ID; slots without a description
// are passed over.
std::optional<std::uint32_t> Mapper::findSlot(std::uint32_t mob, std::uint32_t trackID) const {
    for (std::uint32_t slot : doc.objectRefs(mob, {"OMFI:MOBJ:Slots"})) {
        auto description = doc.objectRef(slot, {"OMFI:MSLT:TrackDesc"});
        if (!description) continue;
        if (doc.uint32(*description, {"OMFI:TRKD:TrackID"}).value_or(0xFFFFFFFFu) == trackID) return slot;
    }
    return std::nullopt;
}

// Searches backwards from the descriptor to the mob that holds it, then looks for a slot whose
// data kind contains "sound" in any case. The first mob holding the descriptor decides; later ones
// are not looked at.
bool Mapper::descriptorHasAudioHint(std::uint32_t descriptor) const {
    for (std::uint32_t mob : doc.objects("SMOB")) {
        if (doc.objectRef(mob, {"OMFI:SMOB:MediaDescription"}) != descriptor) continue;
        for (std::uint32_t slot : doc.objectRefs(mob, {"OMFI:MOBJ:Slots"})) {
            auto segment = doc.objectRef(slot, {"OMFI:MSLT:Segment"});
            auto kind = segment ? doc.objectRef(*segment, {"OMFI:CPNT:DataKind"}) : std::nullopt;
            auto identifier = kind ? doc.string(*kind, {"OMFI:DDEF:DataKindID"}) : std::nullopt;
            if (identifier && lowercasedName(*identifier).find("sound") != std::string::npos) return true;
        }
        return false;
    }
    return false;
}

// Searches depth first through nested attribute lists, at most four levels when started at depth
// 0, which also ends a list that contains itself. A matching name without a string does not end
// the search, and nested lists are entered whatever their attribute is called.
std::optional<std::string> Mapper::attributeString(const std::string& name, std::uint32_t list, int depth) const {
    if (depth > 3) return std::nullopt;
    for (std::uint32_t attribute : doc.objectRefs(list, {"OMFI:ATTR:AttrRefs"})) {
        if (doc.string(attribute, {"OMFI:ATTB:Name"}) == name) {
            if (auto text = doc.string(attribute, {"OMFI:ATTB:StringAttribute"})) return text;
        }
        if (auto nested = doc.objectRef(attribute, {"OMFI:ATTB:ObjAttribute"})) {
            if (auto found = attributeString(name, *nested, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

// Makes text usable as one file name component: "Take 1/2" becomes "Take 1_2". The result is never
// empty.
std::string Mapper::safeName(const std::string& text) {
    std::u32string scalars = unicode::scalars(unicode::composed(text));
    for (char32_t& scalar : scalars) {
        const bool allowed = unicode::isAlphanumeric(scalar) || scalar == U'-' || scalar == U'_' || scalar == U'.' || scalar == U' ';
        if (!allowed) scalar = U'_';
    }
    const auto characters = unicode::graphemes(unicode::utf8(scalars));
    std::string name;
    for (const auto& character : characters) {
        // The limit counts UTF-8 bytes, but the cut falls between whole characters: after 119
        // bytes a two-byte character is left out, not split.
        if (name.size() + character.size() > 120) break;
        name += character;
    }
    return name.empty() ? "OMF" : name;
}

// Needs searchURL to be set. A folder that cannot be opened, or an error on the way, ends the
// walk; what was found until then becomes the index, so the walk is not repeated.
void Mapper::buildMediaIndex() {
    std::map<std::string, std::vector<fs::path>> index;
    std::size_t count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(*searchURL, fs::directory_options::none, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) {
            // Without this the walk would still descend into a hidden folder whose own entry is
            // skipped.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        const std::string extension = lowercasedName(it->path().extension().string());
        if (extension != ".wav" && extension != ".wave" && extension != ".aif" && extension != ".aiff" && extension != ".aifc")
            continue;
        // A link that leads out of the folder is not the folder's media.
        if (it->is_symlink(ec) && !regularFileWithin(it->path(), *searchURL)) continue;
        // Tested before adding, so exactly 20000 files make a complete index and the next one
        // found marks it as truncated.
        if (count >= mediaIndexLimit) {
            externalIndexTruncated = true;
            break;
        }
        // Paths with the same name are all kept, so that resolveExternal can tell a unique match
        // from an ambiguous one.
        index[lowercasedName(name)].push_back(it->path());
        ++count;
    }
    externalIndex = std::move(index);
    diagnostics.push_back("media index built: " + std::to_string(count) + " audio file(s)" +
                          (externalIndexTruncated ? ", truncated" : ""));
    if (externalIndexTruncated) diagnostics.push_back("media index truncated at " + std::to_string(mediaIndexLimit) + " files");
}

// A project names its media by paths of the machine it was made on. A named path
// is taken only where this run may look for media: beside the project or in the
// media folder, never a system folder a file happens to name. Otherwise the
// file is looked for by its name beside the project, then in the media folder.
std::pair<std::optional<fs::path>, std::optional<std::string>> Mapper::resolveExternal(
    std::uint32_t descriptor, const std::optional<std::string>& sourceName) {
    // Made absolute first, because a bare file name would have an empty parent path.
    const fs::path projectFolder = fs::absolute(sourceURL).parent_path();
    auto allowed = [&](const fs::path& candidate) {
        return regularFileWithin(candidate, projectFolder) || (searchURL && regularFileWithin(candidate, *searchURL));
    };
    std::vector<std::uint32_t> locators;
    // The first property that yields locators is used; the others are then not read.
    for (const char* property : {"OMFI:MDES:Locator", "OMFI:MDFL:Locator", "OMFI:MDFL:Locators"}) {
        locators = doc.objectRefs(descriptor, {property});
        if (!locators.empty()) break;
    }
    std::optional<std::string> recorded;
    for (std::uint32_t locator : locators) {
        auto text = doc.string(locator, {"OMFI:NETL:URLString", "OMFI:UNXL:PathName", "OMFI:DOSL:PathName",
                                         "OMFI:WINL:PathName", "OMFI:WINL:FullPathName", "OMFI:TXTL:Name"});
        if (text) {
            // The first text found is kept as the recorded path and later supplies the file name,
            // even if a later locator is tried as a path too.
            if (!recorded) recorded = text;
            std::optional<fs::path> candidate = fileURLPath(*text);
            // Relative and drive-letter paths give no candidate here; they serve through their
            // file name below.
            if (!candidate && text->starts_with("/") && text->find('\0') == std::string::npos) candidate = fs::path(*text);
            if (candidate && allowed(*candidate)) return {candidate, *text};
        }
        if (doc.classID(locator) == "MACL") {
            auto fileName = doc.string(locator, {"OMFI:MACL:FileName"});
            if (fileName && !fileName->empty() && !recorded) recorded = fileName;
        }
    }
    // With no locator text, the mob's name serves as the file name to look for.
    if (!recorded) recorded = sourceName;
    if (!recorded) return {std::nullopt, recorded};
    std::string slashed = *recorded;
    // Lets filename() find the last component of a backslash path as well: "D:\Audio\Kick.wav"
    // yields "Kick.wav".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string name = fs::path(slashed).filename().string();
    const std::string key = lowercasedName(name);
    // These names would denote a folder or nothing at all, and a NUL would cut the path short.
    if (key.empty() || key == "." || key == ".." || name.find('\0') != std::string::npos) return {std::nullopt, recorded};
    // The exact spelling comes first, which needs no index; the lookup by lower-cased name follows
    // if it fails.
    if (const fs::path beside = projectFolder / name; allowed(beside)) return {beside, recorded};
    if (!projectIndex) {
        // The project's own folder, not below it, by lower-cased name.
        projectIndex.emplace();
        std::size_t seen = 0;
        std::error_code ec;
        fs::directory_iterator it(projectFolder, ec);
        for (fs::directory_iterator end; !ec && it != end && seen < mediaIndexLimit; it.increment(ec), ++seen) {
            if (regularFileWithin(it->path(), projectFolder))
                (*projectIndex)[lowercasedName(it->path().filename().string())].push_back(it->path());
        }
    }
    // Two files that differ just in case are no clear answer, so the search then goes on to the
    // media folder.
    if (auto beside = projectIndex->find(key); beside != projectIndex->end() && beside->second.size() == 1)
        return {beside->second.front(), recorded};
    if (!searchURL) return {std::nullopt, recorded};
    if (!externalIndex) buildMediaIndex();
    auto matches = externalIndex->find(key);
    // A truncated index cannot show that a match is unique, since a second file of that name may
    // lie in the part not walked.
    if (matches != externalIndex->end() && matches->second.size() == 1 && !externalIndexTruncated)
        return {matches->second.front(), recorded};
    // The recorded path is returned without a file too; makeEssence stores it as originalPath and
    // names it in its diagnostic.
    return {std::nullopt, recorded};
}

std::optional<AAFSourceEssence> Mapper::makeEssence(const ResolvedSource& source) {
    const std::uint32_t mob = source.sourceMob;
    // The cache goes by mob, not by channel, so clips of different channels share one essence, and
    // extraction and its notes happen once per mob.
    if (auto cached = essenceCache.find(mob); cached != essenceCache.end()) return cached->second;
    auto descriptor = doc.objectRef(mob, {"OMFI:SMOB:MediaDescription"});
    if (!descriptor) {
        verlustGrund = "the Source Mob carries no media descriptor";
        return std::nullopt;
    }
    const std::string mobText = source.mobID.text();
    const auto name = doc.string(mob, {"OMFI:MOBJ:Name"});
    std::optional<AudioFormatInfo> format;
    std::optional<fs::path> url;
    std::optional<std::string> recordedPath;
    bool embedded = false;

    auto media = mediaMap.find(source.mobID);
    const auto mediaClass = media != mediaMap.end() ? doc.classID(media->second) : std::nullopt;
    if (mediaClass == "WAVE" || mediaClass == "AIFC") {
        embedded = true;
        const std::string property = "OMFI:" + *mediaClass + ":AudioData";
        // Without extraction just the start of the value is probed for its format, and the essence
        // keeps an empty fileURL.
        if (!extract) {
            try {
                if (auto prefix = doc.bento().valuePrefix(media->second, property, essenceProbeBytes))
                    format = AudioProbe::probe(*prefix);
            } catch (const std::exception&) {
                // The format stays unknown; the rate falls back below.
            }
        } else {
            const std::string base = name.value_or("OMF_" + mobText);
            // Only the last component, without its extension: a name never reaches outside the work folder.
            const std::string stem = safeName(fs::path(base).filename().replace_extension().string());
            // The mob ID keeps apart two mobs with the same name, whose audio would otherwise go
            // to the same file.
            const fs::path target = workURL / (stem + "-" + mobText + (*mediaClass == "WAVE" ? ".wav" : ".aifc"));
            if (doc.bento().copyValue(media->second, property, target)) {
                url = target;
                format = AudioProbe::probe(target);
            }
        }
    } else {
        // Media the project holds in a form this reader does not copy out is not
        // missing from the project: say so instead of only looking for it outside.
        if (mediaClass)
            addUnsupported("embedded media of class " + *mediaClass + " is not read; its audio is looked for outside the project",
                           "SMOB[" + std::to_string(mob) + "]");
        std::tie(url, recordedPath) = resolveExternal(*descriptor, name);
        if (url) format = AudioProbe::probe(*url);
        const auto descriptorClass = doc.classID(*descriptor);
        // If no file was found or its format could not be told, the summary stored in the
        // descriptor can still give it.
        if (!format && (descriptorClass == "WAVD" || descriptorClass == "AIFD")) {
            try {
                if (auto summary = doc.bento().valuePrefix(*descriptor, "OMFI:" + *descriptorClass + ":Summary", essenceProbeBytes))
                    format = AudioProbe::probe(*summary);
            } catch (const std::exception&) {
                // As above.
            }
        }
    }
    // Thrown instead of recorded as a loss, so it leaves makeEssence as an exception and no
    // essence is cached.
    if (format && format->invalidSampleRate) throw OMFIOError::malformed("invalid AIFF sample rate");
    // The probed rate comes first, then the descriptor's, and 48000 if neither is present.
    AAFRational rate(48000);
    if (format && format->sampleRate) {
        rate = *format->sampleRate;
    } else if (auto stored = doc.rational(*descriptor, {"OMFI:MDFL:SampleRate"})) {
        rate = stored->aaf();
    }
    if (!(rate > AAFRational::zero)) throw OMFIOError::malformed("nonpositive essence sample rate");

    AAFSourceEssence essence;
    essence.id = "omf-essence-" + mobText;
    essence.mobID = mobText;
    essence.sourceName = name;
    essence.fileURL = url;
    essence.embedded = embedded;
    essence.sampleRate = rate;
    // An unknown channel count is taken as mono.
    essence.channelCount = format && format->channels ? *format->channels : 1;
    if (format && format->bitDepth) essence.bitDepth = *format->bitDepth;
    if (format && format->codec) {
        essence.codec = format->codec;
    } else {
        essence.codec = doc.classID(*descriptor).value_or("MDES");
    }
    essence.originalPath = recordedPath;
    // Cached even when no file was found, so the missing media is reported once and not again for
    // each further clip.
    essenceCache[mob] = essence;
    // Without extraction an embedded essence has no file by design, so that case is not reported.
    if (embedded && extract && !url) addUnsupported("embedded audio essence could not be extracted", "SMOB[" + std::to_string(mob) + "]");
    if (!embedded && !url)
        diagnostics.push_back("external essence not located: " + recordedPath.value_or(name.value_or(essence.id)));
    return essence;
}

}  // namespace tarvello
