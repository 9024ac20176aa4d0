/*
 * Ties each media source of an imported timeline to a file that is proven to fit it, or reports
 * why none does. resolveEssences drives the work: it drops files outside the permitted folders,
 * verifies those the reader reported, and searches indexed folders by name for external media
 * still without a file. Candidates are opened and checked against the declared rate, channel count
 * and needed length, and two that both pass count as ambiguous instead of one being picked.
 * Findings gather in one EssenceResolution while the timeline is edited in place. Structural
 * failures end the work before clips are shortened or folders searched.
 */
#include "Tarvello/AAF/Import/AAFEssenceResolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <tuple>

#include "Platform/Files/FileOps.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/AAF/Import/AAFMediaAtOwnRate.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Platform/Text/AlphanumericScalars.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Render/AAFSourceRequirements.h"
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"

namespace tarvello::AAFImportEngine {

namespace {

constexpr const char* outsidePlaces = "outside the project's media folders";

// Turns %XX escapes into bytes, so "a%20b" gives "a b". The answer is all or nothing: one
// malformed escape refuses the whole text, and callers then drop that reading or fall back to the
// raw string.
std::optional<std::string> percentDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the percent sign, so "ab%4" is refused here before
        // hex would read past the end.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        // "%00" is refused along with non-hex digits, because a zero byte would cut the path short
        // wherever it is passed on as a C string.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Truncates before printing, since "%.0f" alone would round: 47999.9 reads "47999", not "48000".
std::string wholeNumber(double value) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.0f", std::trunc(value));
    return text;
}

// Gives paths a comparable form even when the file doesn't exist: links are resolved for the part
// that does, and the rest is tidied as text. If the file system reports an error, the path is only
// normalised lexically instead of throwing.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

std::string lastComponent(const std::filesystem::path& path) { return path.filename().string(); }

// Compares whole path components, not characters, so "/media/takes2/a.wav" is not taken to lie
// below "/media/take". Both paths should already be resolved, because ".." and links are not
// interpreted here.
bool startsWithFolder(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto f = file.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++f) {
        if (part->empty()) continue;  // the trailing slash of a folder's path
        if (f == file.end() || *f != *part) return false;
    }
    return true;
}

// "file://host/path" as a local path, for an empty host or localhost only.
std::optional<std::string> fileURLPath(const std::string& recorded) {
    constexpr std::string_view scheme = "file://";
    if (recorded.size() < scheme.size() ||
        unicode::lowercased(recorded.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    const std::string rest = recorded.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = unicode::lowercased(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    // The slash that ends the host is kept, so a successful result is an absolute path.
    return percentDecoded(rest.substr(slash));
}

// A clip of embedded media that ends before the clip does plays its sound to the
// media's end and ends there, so that it is softened where its sound stops, not
// where the silence after it does (a step of level at the media's end otherwise).
// A clip's own fade out stays where it lies, as does one whose fade in would not fit.
void endClipsWithTheirMedia(AAFTimeline& timeline, const std::unordered_map<std::string, std::int64_t>& lengths) {
    // The lengths map holds only embedded media found shorter than the clips need, so with none of
    // them the timeline stays as it is.
    if (lengths.empty()) return;
    std::unordered_map<std::string, AAFRational> rates;
    for (const AAFSourceEssence& essence : timeline.essences) rates.emplace(essence.id, essence.sampleRate);
    for (AAFClipEvent& event : timeline.events) {
        const auto length = lengths.find(event.essenceID);
        const auto rate = rates.find(event.essenceID);
        // A clip starting at or beyond the media's end has no sounding part to keep, and a rate or
        // duration of zero or less would spoil the divisions below. Such clips are left alone.
        if (length == lengths.end() || rate == rates.end() || rate->second <= AAFRational::zero || event.fadeOut ||
            event.sourceStartSample < 0 || event.sourceStartSample >= length->second || event.duration <= AAFRational::zero)
            continue;
        // With media of 96000 frames at 48000 Hz, a clip starting at frame 48000 and lasting 3 s
        // sounds for 1 s. It then keeps 1/3 of its automation and gets a duration of 1 s. The
        // exact rational arithmetic avoids rounding at the new end.
        const AAFRational sounding = AAFRational(length->second - event.sourceStartSample) / rate->second;
        if (sounding >= event.duration || (event.fadeIn && event.fadeIn->duration > sounding)) continue;
        // The kept share must be taken from the old duration, so it is computed before
        // event.duration is overwritten. Gain and pan lines are cut to the same share, or their
        // shapes would be squeezed into the shorter clip.
        const AAFRational kept = sounding / event.duration;
        for (auto* line : {&event.clipGainAutomation, &event.clipPanAutomation})
            if (*line) *line = AAFEnvelopePieces::window(**line, AAFRational::zero, kept);
        event.duration = sounding;
    }
}

}  // namespace

// Tells whether a file really lies below one of the folders once links are resolved. With
// followFinalLink the target of a link counts; without it the directory is resolved but the last
// name is kept, so a link is judged by where it lies itself. Relative and empty paths are refused.
bool liesWithin(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders,
                bool followFinalLink) {
    if (file.empty() || !file.is_absolute()) return false;
    std::filesystem::path real;
    if (followFinalLink) {
        real = resolvedPath(file);
    } else {
        const std::filesystem::path name = file.lexically_normal().filename();
        // After normalising, a path ending in a slash has an empty last name and so names no file
        // to judge.
        if (name.empty() || name == "..") return false;
        real = resolvedPath(file.lexically_normal().parent_path()) / name;
    }
    if (!real.is_absolute()) return false;
    return std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
        std::error_code error;
        // canonical needs the folder to exist, so a missing or unreadable folder contains nothing
        // instead of raising an error.
        const std::filesystem::path root = std::filesystem::canonical(folder, error);
        return !error && startsWithFolder(real, root);
    });
}

// A looser key than the plain lower-case name: "Kick_01.wav" and "kick 01.wav" both become
// "kick01wav". Different files can share a key, so what it finds must still pass
// chooseVerifiedCandidate.
std::string normalizedFileName(const std::string& fileName) {
    return alphanumericScalars(unicode::lowercased(unicode::composed(fileName)));
}

// Opens a file and checks it against what the essence declares, from the cheapest test to an
// actual read. With allowsShortSource a file that is too short is accepted and missingFrames tells
// by how much: 96000 frames where 96480 are needed gives 480. Failures to open or read it come
// back as a refusal with a reason, not as an exception.
SourceCheck verifySource(const std::filesystem::path& file, const AAFSourceEssence& essence,
                         std::int64_t requiredFrames, bool allowsShortSource, bool followLinks) {
    auto refuse = [](std::string reason) { return SourceCheck{false, 0, std::move(reason)}; };
    // Declared before the audio reader so that it is closed after it; the descriptor's path below
    // is valid only while this stays open.
    UniqueFd pinned;
    std::filesystem::path readPath = file;
    if (!followLinks) {
        // Opened once without following a link; the media layer reads that very file.
        pinned = UniqueFd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!pinned.valid()) {
            // With O_NOFOLLOW, opening a link fails with ELOOP, which is reported as the wrong
            // kind of file instead of as a read error. O_NONBLOCK keeps the open from hanging on a
            // pipe that has no writer.
            if (errno == ELOOP) return refuse("not a regular file");
            return refuse("not readable as audio (" + std::error_code(errno, std::generic_category()).message() + ")");
        }
        // The descriptor is examined, not the path, so the answer concerns the file that was
        // opened. A directory can be opened for reading too and is turned away here.
        if (::fstat(pinned.get(), &status) != 0 || !S_ISREG(status.st_mode)) return refuse("not a regular file");
        // This path leads to the already opened file, so renaming or replacing the original in the
        // meantime doesn't change what is read.
        readPath = "/proc/self/fd/" + std::to_string(pinned.get());
    }
    std::unique_ptr<PlanarSoundFile> audio;
    try {
        audio = std::make_unique<PlanarSoundFile>(readPath);
    } catch (const std::exception& error) {
        return refuse(std::string("not readable as audio (") + error.what() + ")");
    }
    const double declared = static_cast<double>(essence.sampleRate.numerator()) /
                            static_cast<double>(std::max<std::int64_t>(essence.sampleRate.denominator(), 1));
    const double rate = audio->sampleRate();
    // Half a hertz of tolerance lets fractional declared rates through, while 44100 against 48000
    // is refused. A declared rate of zero skips the test, as a channel count below one skips the
    // next.
    if (declared > 0 && std::abs(rate - declared) > 0.5)
        return refuse("sample rate " + wholeNumber(rate) + " != declared " + wholeNumber(declared));
    if (essence.channelCount >= 1 && essence.channelCount != audio->channels())
        return refuse("channel count " + std::to_string(audio->channels()) + " != declared " +
                      std::to_string(essence.channelCount));
    const std::int64_t length = audio->length();
    const std::int64_t missing = requiredFrames > length ? requiredFrames - length : 0;
    if (missing > 0 && !allowsShortSource)
        return refuse("source too short: " + std::to_string(length) + " frames, requires " +
                      std::to_string(requiredFrames));
    // The last needed frame, or the media's last one if that comes first, is read for real,
    // because a header may promise more than the data holds. A need of zero frames skips the read.
    const std::int64_t boundary = std::min(length, requiredFrames);
    if (boundary >= 1) {
        PlanarSoundFile::Block block;
        try {
            audio->setFramePosition(boundary - 1);
            if (audio->read(1, block) != 1) return refuse("source ends before required boundary");
        } catch (const std::exception&) {
            return refuse("source boundary is not readable");
        }
    }
    return SourceCheck{true, missing, {}};
}

// Accepts a file only when exactly one candidate passes. Reasons for refusal go to
// candidateMessages, and ambiguous tells the caller "several fit" apart from "none fits", since
// both return no path. Short files are refused here, unlike embedded media.
std::optional<std::filesystem::path> chooseVerifiedCandidate(const std::vector<std::filesystem::path>& candidates,
                                                             const AAFSourceEssence& essence,
                                                             std::int64_t requiredFrames,
                                                             EssenceResolution& resolution, bool& ambiguous) {
    // The flag is reset on every call and describes the latest one alone, so callers have to test
    // it before they try another list.
    ambiguous = false;
    std::vector<std::filesystem::path> passing;
    for (const auto& candidate : candidates) {
        const SourceCheck check = verifySource(candidate, essence, requiredFrames, false);
        if (check.accepted)
            passing.push_back(candidate);
        else
            resolution.candidateMessages.push_back(lastComponent(candidate) + ": " + check.reason);
    }
    if (passing.size() > 1) {
        std::string names;
        for (std::size_t i = 0; i < passing.size(); ++i) names += (i ? ", " : "") + lastComponent(passing[i]);
        resolution.candidateMessages.push_back("ambiguous: " + std::to_string(passing.size()) +
                                               " verified candidates (" + names + ")");
        ambiguous = true;
        return std::nullopt;
    }
    if (passing.size() == 1) return passing.front();
    return std::nullopt;
}

// Tells whether the file is the very one the project recorded, not merely one of the same name.
// The recorded text is read in several ways, as a plain absolute path, a file URL and a relative
// URL, and one match after resolving links is enough.
bool matchesOriginalPath(const std::filesystem::path& file, const AAFSourceEssence& essence,
                         const AAFTimeline& timeline) {
    if (!essence.originalPath || essence.originalPath->empty()) return false;
    const std::string& recorded = *essence.originalPath;
    std::vector<std::filesystem::path> candidates;
    if (recorded.front() == '/') candidates.emplace_back(recorded);
    if (const auto local = fileURLPath(recorded)) candidates.emplace_back(*local);
    // As a URL relative to the project's folder: escapes decoded, and no text
    // that a URL cannot hold (a backslash, a drive letter's scheme).
    const bool urlSafe = recorded.find('\\') == std::string::npos &&
                         recorded.find_first_of(" \"<>^`{|}") == std::string::npos &&
                         recorded.substr(0, recorded.find('/')).find(':') == std::string::npos;
    // Only a colon before the first slash rules the URL reading out: "C:/Audio/a.wav" fails, while
    // "Audio/10:30.wav" is still read relative to the project's folder.
    if (urlSafe) {
        if (const auto decoded = percentDecoded(recorded)) {
            std::filesystem::path relative(*decoded);
            candidates.push_back(relative.is_absolute() ? relative : timeline.sourceAAF.parent_path() / relative);
        }
    }
    const std::filesystem::path target = resolvedPath(file);
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::filesystem::path& candidate) { return resolvedPath(candidate) == target; });
}

// Walks the folders once and files each regular file under both its lower-case name and its
// normalised name. The file limit is shared by the folders of one call; reaching it clears
// complete, and resolveEssences then doesn't use the index, since a second file of the same name
// might have gone unseen.
MediaIndex buildMediaIndex(const std::vector<std::filesystem::path>& folders, EssenceResolution& resolution) {
    MediaIndex index;
    std::int64_t counted = 0;
    std::set<std::filesystem::path> seen;
    for (const auto& folder : folders) {
        std::error_code error;
        std::filesystem::recursive_directory_iterator walk(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        if (error) continue;
        for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
            if (error) break;
            const std::filesystem::directory_entry& entry = *walk;
            const std::string name = lastComponent(entry.path());
            if (!name.empty() && name.front() == '.') {
                // A hidden folder is not entered, so nothing below it is indexed either.
                if (entry.is_directory(error)) walk.disable_recursion_pending();
                continue;
            }
            if (counted >= mediaIndexFileLimit) {
                resolution.candidateMessages.push_back("media index truncated at " +
                                                       std::to_string(mediaIndexFileLimit) + " files below " +
                                                       lastComponent(folder));
                index.complete = false;
                return index;
            }
            std::error_code statusError;
            // The entry's own status is asked, not its target's, so symbolic links are not
            // indexed.
            const auto status = entry.symlink_status(statusError);
            if (statusError || !std::filesystem::is_regular_file(status)) continue;
            // Search folders may overlap, as when one lies below another. Without this a single
            // file would be listed twice and look like two rival candidates.
            if (!seen.insert(resolvedPath(entry.path())).second) continue;
            // Composed first: one system stores "café" composed, another records it decomposed.
            index.byName[unicode::lowercased(unicode::composed(name))].push_back(entry.path());
            index.byNormalizedName[normalizedFileName(name)].push_back(entry.path());
            ++counted;
        }
    }
    return index;
}

// Takes the last non-empty component of the recorded path, whichever slash it uses:
// "C:\Audio\kick%201.wav" gives "kick 1.wav", and a trailing slash is ignored. Text that doesn't
// decode, such as "100%.wav", is used as it stands.
std::optional<std::string> originalFileName(const AAFSourceEssence& essence) {
    if (!essence.originalPath || essence.originalPath->empty()) return std::nullopt;
    std::string path = percentDecoded(*essence.originalPath).value_or(*essence.originalPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) last = path.substr(start, slash - start);
        start = slash + 1;
    }
    return last;
}

// The order matters here: places are checked before any file is opened, reported files are
// verified before folders are searched, and clips are shortened only once no structural failure is
// left. External media without a file end up in unresolvedNames, which is not a structural
// failure.
EssenceResolution resolveEssences(AAFTimeline& timeline, const std::vector<std::filesystem::path>& searchFolders,
                                  const std::optional<std::filesystem::path>& mediaFolder,
                                  const std::filesystem::path& extractedFolder) {
    EssenceResolution resolution;
    std::unordered_map<std::string, std::int64_t> required;
    try {
        required = AAFSourceRequirements::requiredSourceEnds(timeline);
    } catch (const std::exception&) {
        resolution.structuralFailures = {"invalid source range"};
        return resolution;
    }

    // Whatever the reader tool reports, nothing outside the project's own places is
    // opened: external media below the search folders, embedded media below the
    // folder the tool extracted into.
    std::set<std::size_t> outside;
    for (std::size_t i = 0; i < timeline.essences.size(); ++i) {
        AAFSourceEssence& essence = timeline.essences[i];
        if (!essence.fileURL) continue;
        const bool inPlace = essence.embedded ? liesWithin(*essence.fileURL, {extractedFolder}, false)
                                              : liesWithin(*essence.fileURL, searchFolders, true);
        if (inPlace) continue;
        // Clearing the path at once keeps the later steps from opening it. External media can
        // still be found by name; embedded media cannot, so they are a structural failure when a
        // clip needs them.
        essence.fileURL.reset();
        outside.insert(i);
        if (essence.embedded) {
            if (required.contains(essence.id))
                resolution.structuralFailures.push_back("essence[" + std::to_string(i) + "]: " + outsidePlaces);
        } else {
            resolution.candidateMessages.push_back("resolved essence[" + std::to_string(i) + "]: " + outsidePlaces);
        }
    }

    std::vector<std::filesystem::path> extraFolders;
    std::unordered_map<std::string, std::int64_t> shortMedia;
    for (std::size_t i = 0; i < timeline.essences.size(); ++i) {
        AAFSourceEssence& essence = timeline.essences[i];
        const auto need = required.find(essence.id);
        if (need == required.end()) continue;
        const std::string label = "essence[" + std::to_string(i) + "]: ";
        // This failure was already reported by the loop above, so it must not be added a second
        // time.
        if (essence.embedded && outside.contains(i)) continue;
        SourceCheck check{false, 0, "source unavailable"};
        if (essence.fileURL)
            check = verifySource(*essence.fileURL, essence, need->second, essence.embedded, !essence.embedded);
        if (check.accepted) {
            // A fitting file that isn't the recorded one is only a hint: its folder joins the
            // search and the file must win by name, so that rivals of the same name are noticed.
            if (!essence.embedded && !matchesOriginalPath(*essence.fileURL, essence, timeline)) {
                extraFolders.push_back(essence.fileURL->parent_path());
                essence.fileURL.reset();
            }
            if (check.missingFrames >= 1) {
                const double rate = std::max(static_cast<double>(essence.sampleRate.numerator()) /
                                                 static_cast<double>(essence.sampleRate.denominator()),
                                             1.0);
                char note[200];
                plainSnprintf(note, sizeof note, "essence[%zu]: %lld frame(s) (%.3f s) missing at the end; rendered as silence",
                              i, static_cast<long long>(check.missingFrames),
                              static_cast<double>(check.missingFrames) / rate);
                resolution.notes.push_back(note);
                // Needed frames less the missing ones is the media's own length, which
                // endClipsWithTheirMedia expects.
                if (essence.embedded) shortMedia.emplace(essence.id, need->second - check.missingFrames);
            }
        } else if (essence.embedded) {
            resolution.structuralFailures.push_back(label + check.reason);
        } else if (essence.fileURL) {
            resolution.candidateMessages.push_back("resolved " + label + check.reason);
            essence.fileURL.reset();
        }
    }
    if (!resolution.structuralFailures.empty()) return resolution;
    endClipsWithTheirMedia(timeline, shortMedia);

    std::vector<std::size_t> missing;
    // External essences that no required range mentions are included too, so they are looked up as
    // well.
    for (std::size_t i = 0; i < timeline.essences.size(); ++i)
        if (!timeline.essences[i].embedded && !timeline.essences[i].fileURL) missing.push_back(i);
    if (missing.empty()) return resolution;

    std::vector<std::filesystem::path> generalFolders = searchFolders;
    generalFolders.insert(generalFolders.end(), extraFolders.begin(), extraFolders.end());
    const MediaIndex general = buildMediaIndex(generalFolders, resolution);
    std::optional<MediaIndex> media;
    if (mediaFolder) media = buildMediaIndex({*mediaFolder}, resolution);

    for (std::size_t i : missing) {
        AAFSourceEssence& essence = timeline.essences[i];
        const auto name = originalFileName(essence);
        if (!name) {
            resolution.unresolvedNames.push_back(essence.sourceName.value_or(essence.id));
            continue;
        }
        const auto need = required.find(essence.id);
        // Zero frames for an essence without a required range means candidates are checked for
        // rate and channels but not for length.
        const std::int64_t frames = need == required.end() ? 0 : need->second;
        std::optional<std::filesystem::path> chosen;
        std::optional<std::int64_t> ownRate;
        bool viaNormalized = false;
        bool ambiguous = false;
        std::vector<std::filesystem::path> considered;
        // Tries one index in falling order of trust: exact name, normalised name, then either list
        // at another sample rate. An ambiguous step ends the lookup, so a looser match never
        // settles what a stricter one left open.
        auto lookUp = [&](const MediaIndex& index) {
            static const std::vector<std::filesystem::path> none;
            const auto exact = index.byName.find(unicode::lowercased(unicode::composed(*name)));
            const auto normalized = index.byNormalizedName.find(normalizedFileName(*name));
            const auto& exactFiles = exact == index.byName.end() ? none : exact->second;
            const auto& normalizedFiles = normalized == index.byNormalizedName.end() ? none : normalized->second;
            considered.insert(considered.end(), exactFiles.begin(), exactFiles.end());
            if (!exactFiles.empty()) chosen = chooseVerifiedCandidate(exactFiles, essence, frames, resolution, ambiguous);
            if (chosen || ambiguous) return;
            considered.insert(considered.end(), normalizedFiles.begin(), normalizedFiles.end());
            if (!normalizedFiles.empty()) {
                chosen = chooseVerifiedCandidate(normalizedFiles, essence, frames, resolution, ambiguous);
                viaNormalized = chosen.has_value();
            }
            if (chosen || ambiguous) return;
            // None at the declared rate: one at another rate is read at its own.
            for (const auto* files : {&exactFiles, &normalizedFiles}) {
                if (const auto found = chooseAtOwnRate(*files, timeline, i, resolution, ambiguous)) {
                    std::tie(chosen, ownRate) = *found;
                    viaNormalized = files == &normalizedFiles;
                    return;
                }
                if (ambiguous) return;
            }
        };
        // The media folder goes first and the general folders serve only when it gave neither a
        // file nor an ambiguity.
        if (media && media->complete) lookUp(*media);
        if (!chosen && !ambiguous && general.complete) lookUp(general);
        if (chosen) {
            essence.fileURL = *chosen;
            resolution.resolvedNames.push_back(*name);
            if (viaNormalized) ++resolution.viaNormalizedNameCount;
            if (ownRate) {
                resolution.ownRateNotes.push_back(*name + ": " + std::to_string(*ownRate) + " Hz where " +
                                                  wholeNumber(essence.sampleRate.doubleValue()) + " Hz is declared");
                countSourcePositionsAt(timeline, i, *ownRate);
                // The reader's find of it, refused at the declared rate, is read after all.
                const std::string refusal = "resolved essence[" + std::to_string(i) + "]: sample rate ";
                std::erase_if(resolution.candidateMessages,
                              [&](const std::string& message) { return message.starts_with(refusal); });
            }
        } else {
            resolution.unresolvedNames.push_back(*name);
            std::set<std::filesystem::path> described;
            for (const auto& file : considered)
                if (described.insert(file).second) resolution.unusedMedia.emplace_back(i, unusedMedium(file, timeline, i));
        }
    }
    return resolution;
}

}  // namespace tarvello::AAFImportEngine
