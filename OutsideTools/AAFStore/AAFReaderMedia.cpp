// The media of a composition: sound descriptors, embedded essence (extracted
// under generated names) and external files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Object = AAFObjectStore::Object;
namespace Class = AAFModel::Class;
namespace Pid = AAFModel::Pid;

// Each field stays unset when the header does not state it. This lets essenceFor fill gaps from
// the descriptor's own properties, and lets fileSoundFormat tell a missing rate from a real one.
struct SoundFormat {
    std::optional<AAFRational> rate;
    std::optional<std::int64_t> channels;
    std::optional<std::int64_t> bits;
    std::optional<std::uint32_t> channelMask;  // WAVE_FORMAT_EXTENSIBLE's speakers
};

// The index is not checked, so the caller must have at + 4 bytes in the string. Going through
// uint8_t keeps a byte above 0x7F from sign-extending over the others. The bytes 44 AC 00 00 give
// 0xAC44, which is 44100.
std::uint32_t mediaLE32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}
// The same precondition as mediaLE32, with the most significant byte first: 00 00 00 12 gives 18.
std::uint32_t mediaBE32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// The format chunk of a WAVE summary or the COMM chunk of an AIFC one; every
// chunk length is checked against the summary.
SoundFormat summaryFormat(const std::string& summary, bool aifc) {
    SoundFormat format;
    if (summary.size() < 12) return format;
    // The walk starts past the 12 bytes of container id, size and form type, and goes on while a
    // whole 8-byte chunk header is left.
    for (std::size_t at = 12; at + 8 <= summary.size();) {
        const std::string id = summary.substr(at, 4);
        const std::uint64_t size = aifc ? mediaBE32(summary, at + 4) : mediaLE32(summary, at + 4);
        const std::size_t body = at + 8;
        // The loop condition keeps body within the summary, so this subtraction cannot wrap. A
        // chunk that claims more than is left ends the walk with the fields unset.
        if (size > summary.size() - body) break;
        // 16 bytes is the fixed part of the chunk, and the reads below reach body + 15.
        if (!aifc && id == "fmt " && size >= 16) {
            format.channels = static_cast<std::uint8_t>(summary[body + 2]) | (static_cast<std::uint8_t>(summary[body + 3]) << 8);
            const std::uint32_t rate = mediaLE32(summary, body + 4);
            // A rate of zero is left unset, so that a later source can still supply one.
            if (rate > 0) format.rate = AAFRational(rate);
            format.bits = static_cast<std::uint8_t>(summary[body + 14]) | (static_cast<std::uint8_t>(summary[body + 15]) << 8);
            const unsigned tag = static_cast<std::uint8_t>(summary[body]) | (static_cast<std::uint8_t>(summary[body + 1]) << 8);
            // The speaker mask lies at bytes 20 to 23 of the extensible form, whose body is at
            // least 40 bytes long.
            if (tag == 0xFFFE && size >= 40) format.channelMask = mediaLE32(summary, body + 20);
            return format;
        }
        // 18 bytes cover the channel count, frame count, sample size and the 10-byte rate that
        // ends at body + 17.
        if (aifc && id == "COMM" && size >= 18) {
            format.channels = (static_cast<std::uint8_t>(summary[body]) << 8) | static_cast<std::uint8_t>(summary[body + 1]);
            format.bits = (static_cast<std::uint8_t>(summary[body + 6]) << 8) | static_cast<std::uint8_t>(summary[body + 7]);
            // The rate is an 80-bit extended float: a sign bit, masked off here, 15 bits of
            // exponent and a 64-bit mantissa.
            const int exponent = ((static_cast<std::uint8_t>(summary[body + 8]) & 0x7F) << 8) | static_cast<std::uint8_t>(summary[body + 9]);
            std::uint64_t mantissa = 0;
            for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | static_cast<std::uint8_t>(summary[body + 10 + i]);
            // The mantissa carries its integer bit explicitly, so the value is mantissa *
            // 2^(exponent - 16383 - 63). For 44100 the exponent is 16398 and the mantissa is
            // 0xAC44 shifted left by 48. The power is then -48, which gives 44100 back.
            const double rate = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
            // A fractional, tiny or huge rate is left unset, which also keeps the cast to an
            // integer in range.
            if (std::isfinite(rate) && rate >= 1 && rate < 1e7 && rate == std::floor(rate))
                format.rate = AAFRational(static_cast<std::int64_t>(rate));
            return format;
        }
        // Chunks are padded to an even length, so a body of 5 bytes takes 6. Without the pad every
        // later chunk would be read one byte off.
        at = body + static_cast<std::size_t>(size) + (size & 1);
    }
    return format;
}

std::string lowered(std::string text) {
    return unicode::lowercased(text);
}

// stat follows links, so a link to a regular file counts, while a folder, a pipe or a path that
// cannot be read does not.
bool isRegularFile(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A locator's path: a file URL's path (on any host), or the text itself. NUL never passes.
std::optional<std::string> locatorPath(const std::string& text) {
    std::string path = text;
    if (path.starts_with("file://")) {
        const auto slash = path.find('/', 7);
        if (slash == std::string::npos) return std::nullopt;
        auto decoded = pathFromFileURL("file://" + path.substr(slash));
        if (!decoded) return std::nullopt;
        path = decoded->string();
    }
    // Backslashes become slashes so that locate can split a Windows path into its folders:
    // C:\Audio\a.wav becomes C:/Audio/a.wav.
    std::replace(path.begin(), path.end(), '\\', '/');
    // This test comes after the URL is decoded, so it also covers what decoding puts into the
    // text. A NUL would cut the path short wherever it is passed on as a C string.
    if (path.find('\0') != std::string::npos || path.empty()) return std::nullopt;
    return path;
}

// How many of a recorded path's folders are looked for below the AAF's folder.
constexpr std::size_t trailingFolderLimit = 8;

// Rejecting "." and ".." keeps a recorded path from climbing out of the folder it is appended to.
bool isPlainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Writes the low byte first and drops whatever does not fit the width: 36 in 4 bytes is 24 00 00
// 00.
void appendLE(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// What a WAVE (RIFF, RF64, BW64) or AIFF file's header says of its rate and
// channels, its chunks walked without reading their bodies; nothing for a
// file of another kind or a header it cannot follow.
std::optional<SoundFormat> fileSoundFormat(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe with no writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    // Returns fewer bytes than asked for at the end of the file, and none on an error, so callers
    // test the length they got. pread takes its own offset, so no read depends on the one before.
    auto readAt = [&](std::uint64_t at, std::size_t size) {
        std::string bytes(size, '\0');
        const ssize_t got = ::pread(file.get(), bytes.data(), size, static_cast<off_t>(at));
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    };
    const std::string head = readAt(0, 12);
    if (head.size() < 12) return std::nullopt;
    const std::string riff = head.substr(0, 4), form = head.substr(8, 4);
    const bool wave = (riff == "RIFF" || riff == "RF64" || riff == "BW64") && form == "WAVE";
    const bool aiff = riff == "FORM" && (form == "AIFF" || form == "AIFC");
    if (!wave && !aiff) return std::nullopt;
    std::uint64_t at = 12;
    // The count bounds the work on a file made of very many tiny chunks.
    for (int chunk = 0; chunk < 1000; ++chunk) {
        const std::string header = readAt(at, 8);
        if (header.size() < 8) return std::nullopt;
        const std::uint32_t size = aiff ? mediaBE32(header, 4) : mediaLE32(header, 4);
        if (header.compare(0, 4, aiff ? "COMM" : "fmt ") == 0) {
            // 64 bytes hold all that summaryFormat reads: 40 of an extensible format chunk, or 18
            // of a COMM chunk.
            const std::string body = readAt(at + 8, std::min<std::uint32_t>(size, 64));
            // Builds a small summary of the file's 12-byte head and this one chunk, so that
            // summaryFormat can parse both. The chunk's size is rewritten to the bytes actually
            // read. A 200-byte chunk cut to 64 would otherwise fail the length check there.
            std::string summary = head + header.substr(0, 4);
            for (int i = 0; i < 4; ++i) {
                const auto byte = static_cast<char>((body.size() >> (8 * (aiff ? 3 - i : i))) & 0xFF);
                summary += byte;
            }
            const SoundFormat format = summaryFormat(summary + body, aiff);
            // formatDisagreement dereferences the rate and the channel count, so a format without
            // either must not be returned.
            if (!format.rate || !format.channels || *format.channels < 1) return std::nullopt;
            return format;
        }
        if (size == 0xFFFFFFFFu) return std::nullopt;  // an RF64 size kept elsewhere
        // The sum is made in 64 bits, so chunks near 4 GiB do not wrap the offset back into the
        // file.
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    return std::nullopt;
}

std::string channelsText(std::int64_t channels) {
    return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

std::string hertzText(double rate) { return std::to_string(static_cast<std::int64_t>(rate)) + " Hz"; }

// Why a file found for an essence is not its media, as the import judges it:
// a rate more than half a hertz off, or another channel count.
std::optional<std::string> formatDisagreement(const fs::path& found, const AAFSourceEssence& essence) {
    const auto held = fileSoundFormat(found);
    // A header that cannot be read is no evidence against the file, so essenceFor takes it.
    if (!held) return std::nullopt;
    const double declared = essence.sampleRate.doubleValue(), rate = held->rate->doubleValue();
    if (std::abs(rate - declared) <= 0.5 && *held->channels == essence.channelCount) return std::nullopt;
    const std::string source = essence.sourceName ? "\"" + *essence.sourceName + "\"" : essence.mobID.value_or(essence.id);
    return "the file " + found.string() + " found for " + source + " holds " + channelsText(*held->channels) + " at " +
           hertzText(rate) + " where its source declares " + channelsText(essence.channelCount) + " at " +
           hertzText(declared) + "; it is not used";
}

}  // namespace

// Climbs to the deepest folder that exists as written, then comes back down, matching each name in
// composed form against that folder's listing. When a level has no match the path is returned
// unchanged, so a result need not exist and the caller has to check it.
fs::path AAFCompositionReader::sameNameOnDisk(const fs::path& path) {
    // One system writes a name composed ("café"), another decomposed ("cafe" and
    // a combining accent): a file or folder whose name differs only so is the
    // same one, at every level of the path.
    std::error_code ec;
    // symlink_status does not follow a link, so a link counts as present even when its target is
    // missing.
    auto present = [&](const fs::path& p) { return fs::symlink_status(p, ec).type() != fs::file_type::not_found; };
    if (path.filename().empty() || present(path)) return path;
    // The names below the deepest folder that exists as written, innermost first.
    std::vector<fs::path> below;
    fs::path base = path;
    while (!present(base)) {
        // The climb reached the root without meeting an existing folder, so there is nothing to
        // match against.
        if (base.filename().empty() || base.parent_path() == base) return path;
        below.push_back(base.filename());
        base = base.parent_path();
    }
    // The names were collected innermost first, so walking them in reverse goes from the outer
    // folder to the file.
    for (auto name = below.rbegin(); name != below.rend(); ++name) {
        auto folder = composedFolders_.find(base);
        if (folder == composedFolders_.end()) {
            // Each folder is listed once and kept in composedFolders_. The entry is made before
            // the listing, so an unreadable folder stays as an empty map and is not tried again.
            // Files that appear after the listing are not seen.
            folder = composedFolders_.emplace(base, std::map<std::string, fs::path>{}).first;
            fs::directory_iterator it(base, ec);
            std::size_t count = 0;
            for (fs::directory_iterator end; !ec && it != end && count < mediaIndexLimit; it.increment(ec), ++count)
                folder->second.emplace(unicode::composed(it->path().filename().string()), it->path());
        }
        const auto found = folder->second.find(unicode::composed(name->string()));
        if (found == folder->second.end()) return path;
        // The spelling found on disk becomes the base, so the next level is looked up in the real
        // folder.
        base = found->second;
    }
    return base;
}

// Tries the recorded absolute path, then its trailing folders below the AAF's folder, then "res",
// and last an index of the media folder by file name. Every hit passes through confined, so the
// result is a regular file with its links resolved.
std::optional<fs::path> AAFCompositionReader::locate(const std::string& locator) {
    auto path = locatorPath(locator);
    if (!path) return std::nullopt;
    std::vector<std::string> components;
    // Empty pieces are dropped, so "a//b/" gives a and b. At the last piece find returns npos,
    // which min turns into the path's size, and the next start then ends the loop.
    for (std::size_t start = 0; start <= path->size();) {
        const auto end = std::min(path->find('/', start), path->size());
        if (end > start) components.push_back(path->substr(start, end - start));
        start = end + 1;
    }
    if (components.empty() || !isPlainComponent(components.back())) return std::nullopt;
    const std::string& name = components.back();
    // Media is looked for only where a project keeps it: beside the AAF file,
    // in "res" one folder up and in the media folder. A recorded path (often
    // from another machine) counts only when it leads there, and a link
    // counts by where it ends.
    const fs::path project = fs::absolute(options_.source).parent_path();
    // The roots are made canonical because confined compares them with canonical paths. A root
    // that does not exist drops out here.
    std::vector<fs::path> roots;
    for (const fs::path& root : {project, project.parent_path() / "res", options_.media.value_or(fs::path())}) {
        std::error_code ec;
        // With no media folder set, value_or gives an empty path, which must be skipped before it
        // is made absolute.
        if (root.empty()) continue;
        const fs::path real = fs::canonical(fs::absolute(root), ec);
        if (!ec) roots.push_back(real);
    }
    auto confined = [&](const fs::path& recorded) -> std::optional<fs::path> {
        std::error_code ec;
        const fs::path candidate = sameNameOnDisk(recorded);
        const fs::path real = fs::canonical(candidate, ec);
        // canonical fails for a path that does not exist, so this also covers candidates that were
        // merely guessed.
        if (ec || !isRegularFile(real)) return std::nullopt;
        for (const fs::path& root : roots) {
            // The comparison goes by path component, not by character: a root /show/media does not
            // admit /show/media2/a.wav. The file must also lie below the root, not be the root
            // itself.
            const auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
            if (rootEnd == root.end() && realAt != real.end()) return real;
        }
        return std::nullopt;
    };
    if (path->starts_with("/"))
        if (auto found = confined(*path)) return found;
    // The recorded path's trailing folders under the AAF's folder, the most of
    // them first (files of one name often lie in several folders), down to the name alone.
    std::vector<fs::path> candidates;
    std::size_t folders = 0;
    // Counts the usable folders upward from the file name and stops at the limit or at a component
    // such as "..". C:/Shows/Ep1/a.wav has three of them: Ep1, Shows and C:.
    while (folders + 1 < components.size() && folders < trailingFolderLimit &&
           isPlainComponent(components[components.size() - 2 - folders]))
        ++folders;
    // Goes from the most folders down to none without wrapping the unsigned counter. With
    // Shows/Ep1/a.wav the candidates are Shows/Ep1/a.wav, Ep1/a.wav and a.wav, each under the
    // AAF's folder.
    for (std::size_t kept = folders + 1; kept-- > 0;) {
        fs::path candidate = project;
        for (std::size_t i = components.size() - 1 - kept; i < components.size(); ++i) candidate /= components[i];
        candidates.push_back(candidate);
    }
    candidates.push_back(project.parent_path() / "res" / name);
    for (const fs::path& candidate : candidates)
        if (auto found = confined(candidate)) return found;
    if (!options_.media) return std::nullopt;
    if (!mediaIndex_) {
        // The index is created before the walk, so a media folder that cannot be read leaves an
        // empty index and is not walked again for each locator.
        mediaIndex_.emplace();
        std::size_t count = 0;
        std::error_code ec;
        fs::recursive_directory_iterator it(*options_.media, fs::directory_options::none, ec);
        for (fs::recursive_directory_iterator end; !ec && it != end && count < mediaIndexLimit; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            (*mediaIndex_)[lowered(unicode::composed(it->path().filename().string()))].push_back(it->path());
            ++count;
        }
        if (count >= mediaIndexLimit) diagnostics_.push_back("media folder index stopped at " + std::to_string(count) + " files");
    }
    auto found = mediaIndex_->find(lowered(unicode::composed(name)));
    // A name that several files share is ambiguous, so none of them is picked. The single match
    // still has to pass confined, because a link in the media folder may end elsewhere.
    if (found != mediaIndex_->end() && found->second.size() == 1) return confined(found->second.front());
    return std::nullopt;
}

// Returns the id of the essence for a sound descriptor, adding it to the timeline the first time.
// Later calls for the same descriptor get the same id, so its media is extracted or searched for
// once. Without a sampling rate there is no essence.
std::optional<std::string> AAFCompositionReader::essenceFor(Object fileMob, Object sound) {
    if (auto known = essenceIDs_.find(sound); known != essenceIDs_.end()) return known->second;
    const std::optional<Object> descriptor = sound;
    const auto cls = knownClass(*descriptor);
    SoundFormat format;
    if (cls == Class::wavDescriptor || cls == Class::aifcDescriptor) {
        const auto* summary = store_.property(*descriptor, cls == Class::wavDescriptor ? Pid::wavSummary : Pid::aifcSummary);
        if (summary) format = summaryFormat(summary->value, cls == Class::aifcDescriptor);
    }
    // The descriptor's own properties replace what the summary said. Both parts of the rate must
    // be positive, or the summary's value stands.
    if (auto rate = store_.rational(*descriptor, Pid::soundSamplingRate); rate && rate->first > 0 && rate->second > 0)
        format.rate = AAFRational(rate->first, rate->second);
    if (!format.rate)
        if (auto rate = store_.rational(*descriptor, Pid::fileSampleRate); rate && rate->first > 0 && rate->second > 0)
            format.rate = AAFRational(rate->first, rate->second);
    // The count is taken as it is here; its range is tested when it goes into the essence.
    if (auto channels = store_.integer(*descriptor, Pid::soundChannels)) format.channels = *channels;
    if (auto bits = store_.integer(*descriptor, Pid::soundQuantizationBits)) format.bits = *bits;
    if (!format.rate) return std::nullopt;

    const auto mobID = store_.mobID(fileMob, Pid::mobID);
    // This text is the key into essenceData_ and digests_, so a mob without an id uses its place
    // in the file instead.
    const std::string mobText = mobID ? aafMobIDText(*mobID) : store_.file().pathOf(fileMob);
    AAFSourceEssence essence;
    // The number follows from the size of essenceIDs_, which grows by one at the end of each call
    // that adds an essence, so ids do not repeat.
    essence.id = "aaf-essence-" + std::to_string(essenceIDs_.size() + 1);
    essence.mobID = mobText;
    essence.sourceName = store_.string(fileMob, Pid::mobName);
    essence.sampleRate = *format.rate;
    // A missing count, or one outside 1 to 64, becomes mono. A bit depth outside its range is left
    // unset instead, and the PCM header below then assumes 16.
    essence.channelCount = format.channels && *format.channels >= 1 && *format.channels <= 64 ? *format.channels : 1;
    if (format.bits && *format.bits >= 1 && *format.bits <= 64) essence.bitDepth = *format.bits;
    // What the descriptor says each channel is: its assignment, else the WAVE speakers.
    std::vector<AAFChannelRole> roles;
    if (auto assignment = store_.auid(*descriptor, Pid::soundChannelAssignment))
        roles = assignedRoles(*assignment, essence.channelCount);
    if (roles.empty() && format.channelMask) roles = speakerRoles(*format.channelMask, essence.channelCount);
    if (!roles.empty()) descriptorRoles_[essence.id] = std::move(roles);
    essence.codec = cls == Class::wavDescriptor ? "WAVE" : cls == Class::aifcDescriptor ? "AIFC" : "PCM";
    // A kind of sound the reader knows only by its ancestry is named as the file names it.
    if (cls && store_.classOf(*descriptor) != AAFModel::classID(*cls)) {
        // A class the file does not name is given by its identifier's text.
        auto name = classNames_.find(store_.classOf(*descriptor));
        essence.codec = name != classNames_.end() ? name->second : aafAUIDText(store_.classOf(*descriptor));
    }

    if (auto data = essenceData_.find(mobText); data != essenceData_.end()) {
        essence.embedded = true;
        auto stream = store_.dataStream(data->second, Pid::essenceDataData);
        if (!stream) throw AAFReadError("embedded essence without data at " + store_.file().pathOf(data->second));
        UniqueFd out;
        fs::path target;
        std::string header;
        // Without extraction, out stays invalid and the essence gets no file URL, although it is
        // still marked as embedded.
        if (options_.extract) {
            const fs::path folder = options_.work / "essences";
            // The folder is shared by all extracted essences, so finding it already there is no
            // error.
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                throw AAFReadError("cannot create the essence folder: " + std::string(std::strerror(errno)));
            struct stat info{};
            // EEXIST also covers a file or a link of that name. lstat does not follow a link, so a
            // link to a folder is refused too.
            if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                throw AAFReadError("the essence folder is not a folder");
            const char* extension = cls == Class::aifcDescriptor ? ".aifc" : ".wav";
            for (int attempt = 0; attempt < 1000 && !out.valid(); ++attempt) {
                // The counter moves on with every attempt and carries over to the next essence, so
                // a name already taken is not tried twice.
                target = folder / ("essence-" + std::to_string(++extracted_) + extension);
                // O_EXCL makes the open fail when the name exists, so an extraction does not
                // overwrite a file.
                out = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!out.valid() && errno != EEXIST)
                    throw AAFReadError("cannot create an extracted essence: " + std::string(std::strerror(errno)));
            }
            if (!out.valid()) throw AAFReadError("no free name for an extracted essence");
            // Bare PCM gets the header that makes it a WAVE file.
            const std::uint64_t size = store_.file().entry(*stream).size;
            // WAVE and AIFC streams hold their own headers and are copied unchanged.
            if (cls != Class::wavDescriptor && cls != Class::aifcDescriptor) {
                const std::int64_t bits = essence.bitDepth.value_or(16);
                const std::uint32_t dataBytes = size > 0xFFFFFFF0ull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
                // Bits are rounded up to whole bytes per sample: 20-bit stereo takes 2 * 3 = 6
                // bytes per frame.
                const auto blockAlign = static_cast<std::uint16_t>(essence.channelCount * ((bits + 7) / 8));
                const auto rate = static_cast<std::uint32_t>(essence.sampleRate.roundedInt64());
                header = "RIFF";
                appendLE(header, dataBytes == 0xFFFFFFFFu ? dataBytes : dataBytes + 36, 4);
                header += "WAVEfmt ";
                // 16 is the length of the plain format body that follows: tag, channels, rate,
                // bytes per second, bytes per frame and bits. The tag 1 means PCM.
                appendLE(header, 16, 4);
                appendLE(header, 1, 2);
                appendLE(header, static_cast<std::uint64_t>(essence.channelCount), 2);
                appendLE(header, rate, 4);
                // Bytes per second: 48000 frames of 6 bytes give 288000.
                appendLE(header, static_cast<std::uint64_t>(rate) * blockAlign, 4);
                appendLE(header, blockAlign, 2);
                appendLE(header, static_cast<std::uint64_t>(bits), 2);
                header += "data";
                appendLE(header, dataBytes, 4);
                // The header has to go out before the copy below, which appends the samples to the
                // same descriptor.
                writeAll(out.get(), header);
            }
        }
        Digest digest;
        auto copy = [&](std::span<const std::uint8_t> piece) {
            // The digest covers the stream as embedded. For bare PCM it therefore differs from a
            // digest of the extracted file, which also has the generated header.
            if (options_.digests) digest.update(std::as_bytes(piece));
            if (!out.valid()) return;
            try {
                writeAll(out.get(), std::as_bytes(piece));
            } catch (const std::system_error& error) {
                // Turned into the reader's own error type, like the other extraction failures.
                throw AAFReadError("cannot write an extracted essence: " + std::string(error.what()));
            }
        };
        // Inspecting reads no essence.
        if (out.valid() || options_.digests) store_.file().forEachPiece(*stream, copy);
        if (options_.digests) digests_[mobText] = digest.finishHex();
        if (out.valid()) essence.fileURL = fs::absolute(target);
    } else {
        // A file whose header disagrees with the source is not taken, as the
        // import would not take it: every reader of the answer is told why.
        std::optional<std::string> disagreement;
        // Locators are tried in their stored order, and the first whose file is found and does not
        // disagree wins.
        for (Object locator : store_.strongReferences(*descriptor, Pid::descriptorLocator)) {
            auto text = store_.string(locator, knownClass(locator) == Class::textLocator ? Pid::textLocatorName : Pid::locatorURL);
            if (!text) continue;
            // Keeps the first readable locator text, even when a later locator leads to the file.
            if (!essence.originalPath) essence.originalPath = *text;
            const auto found = locate(*text);
            if (!found) continue;
            if (auto why = formatDisagreement(*found, essence)) {
                // The first disagreement is kept for the report, and the search goes on, since
                // another locator may lead to a matching file.
                if (!disagreement) disagreement = std::move(why);
                continue;
            }
            essence.fileURL = fs::absolute(*found);
            break;
        }
        // A mismatch is reported only when no locator gave a usable file.
        if (!essence.fileURL && disagreement) {
            unsupported("media-format", *disagreement, store_.file().pathOf(*descriptor), false);
            diagnostics_.push_back("external media not used: " + *disagreement);
        } else if (!essence.fileURL) {
            diagnostics_.push_back("external media not found: " + essence.originalPath.value_or(mobText));
        } else if (options_.digests) {
            // Here the digest covers the whole file, header included. A file that cannot be read
            // just gets no digest.
            if (auto digest = sha256HexOfFile(*essence.fileURL)) digests_[mobText] = *digest;
        }
    }
    timeline_.essences.push_back(essence);
    // Recorded last, so an essence whose extraction throws leaves neither an id nor a timeline
    // entry behind.
    essenceIDs_[sound] = essence.id;
    return essence.id;
}

}  // namespace tarvello
