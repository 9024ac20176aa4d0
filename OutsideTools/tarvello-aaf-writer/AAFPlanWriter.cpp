#include "OutsideTools/tarvello-aaf-writer/AAFPlanWriter.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFWriterModel.h"
#include "OutsideTools/AAFStore/AAFObjectStore.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "OutsideTools/AAFStore/CompoundFile.h"
#include "OutsideTools/tarvello-aaf-writer/AAFDefinitionWriter.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"
#include "Platform/Files/FileURL.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello::AAFPlanWriter {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Obj = std::shared_ptr<AAFObjectWriter::Object>;
using Plan = AAFExportDocument;

namespace {

[[noreturn]] void refuse(const std::string& code, const std::string& detail) { throw AAFWriterFailure(code, detail); }

[[noreturn]] void refuseIO(int error, const std::string& what) {
    refuse(error == ENOSPC || error == EDQUOT ? "disk_full" : "io_failure", what + ": " + std::strerror(error));
}

using Fd = UniqueFd;
namespace WM = AAFWriterModel;

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// An 80-bit IEEE extended number, as AIFF keeps its sample rate.
double extended(const std::uint8_t* p) {
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | p[2 + i];
    if (exponent == 0 && mantissa == 0) return 0;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (p[0] & 0x80) ? -value : value;
}

struct Source {
    const Plan::Media* media = nullptr;
    Fd fd;
    std::int64_t size = 0;
    Container container = Container::wave;
    std::int64_t bits = 16;
    std::string summary;  // the header up to the sample data
    AAFMobID fileMob{};
};

// Reads the container's header; the plan's rate and channels must be the file's.
void probe(Source& source) {
    const Plan::Media& m = *source.media;
    source.fd = Fd(::open(m.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (source.fd.get() < 0) refuse("media_unavailable", m.path + ": " + std::strerror(errno));
    struct stat info{};
    if (::fstat(source.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) refuse("media_unavailable", m.path + ": not a regular file");
    source.size = info.st_size;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::int64_t>(source.size, 1 << 16)));
    if (::pread(source.fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        refuse("media_unavailable", m.path + ": cannot be read");
    auto tag = [&](std::size_t at, const char* text) { return at + 4 <= head.size() && std::memcmp(&head[at], text, 4) == 0; };
    std::optional<std::int64_t> channels, rate, bits, frames;
    std::size_t dataAt = 0;
    std::int64_t blockAlign = 0;
    if (tag(0, "RIFF") && tag(8, "WAVE")) {
        source.container = Container::wave;
        for (std::size_t at = 12; at + 8 <= head.size();) {
            const std::uint32_t size = le32(&head[at + 4]);
            if (tag(at, "fmt ") && at + 24 <= head.size()) {
                channels = le16(&head[at + 10]);
                rate = le32(&head[at + 12]);
                bits = le16(&head[at + 22]);
                blockAlign = le16(&head[at + 20]);
            }
            if (tag(at, "data")) {
                dataAt = at + 8;
                // What the file holds, when its chunk claims more than that.
                const std::int64_t bytes = std::min<std::int64_t>(size, source.size - static_cast<std::int64_t>(dataAt));
                if (blockAlign > 0) frames = bytes / blockAlign;
                break;
            }
            at += 8 + size + (size & 1);
        }
    } else if (tag(0, "FORM") && (tag(8, "AIFC") || tag(8, "AIFF"))) {
        source.container = Container::aifc;
        for (std::size_t at = 12; at + 8 <= head.size();) {
            const std::uint32_t size = be32(&head[at + 4]);
            if (tag(at, "COMM") && at + 26 <= head.size()) {
                channels = be16(&head[at + 8]);
                bits = be16(&head[at + 14]);
                rate = static_cast<std::int64_t>(std::llround(extended(&head[at + 16])));
                frames = be32(&head[at + 10]);
            }
            if (tag(at, "SSND")) {
                dataAt = at + 8;
                break;
            }
            at += 8 + size + (size & 1);
        }
    } else {
        refuse("media_format_unsupported", m.path + ": neither WAVE nor AIFC");
    }
    if (!channels || !rate || !dataAt) refuse("media_format_unsupported", m.path + ": no format or no sample data");
    if (*channels != m.channels || *rate != m.sampleRate)
        refuse("media_format_mismatch", m.path + ": the file holds " + std::to_string(*channels) + " channels at " +
                                            std::to_string(*rate) + " Hz");
    // The descriptor and the mobs give the plan's length: it must be what is embedded or copied.
    if (!frames || *frames != m.frames)
        refuse("media_format_mismatch", m.path + ": the file holds " + (frames ? std::to_string(*frames) : "no whole") +
                                            " sample frames, the plan says " + std::to_string(m.frames));
    source.bits = *bits;
    source.summary.assign(reinterpret_cast<const char*>(head.data()), dataAt);
    source.fd = Fd();  // reopened when its bytes are embedded: plans may hold more media than open files
}

// The media folder's address as a valid file URL ending in "/". A base
// written without its escapes (a space, "#" or "%" in a folder's name) is
// read as the folder's path itself; so is one whose escapes are not the ones
// its path needs.
std::string folderURL(const std::string& base) {
    const std::string scheme = "file://";
    if (base.compare(0, scheme.size(), scheme) != 0 || base.size() <= scheme.size() || base[scheme.size()] != '/')
        refuse("plan_invalid", "the media locator base is no absolute file URL");
    auto upper = [](std::string text) {
        return ascii::uppercased(text);
    };
    if (auto path = pathFromFileURL(base)) {
        const std::string encoded = fileURLString(*path, true);
        if (upper(encoded) == upper(base.ends_with('/') ? base : base + "/")) return encoded;
    }
    return fileURLString(fs::path(base.substr(scheme.size())).lexically_normal(), true);
}

// A plain name: no folder, no way up, nothing a path would read differently.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}

// Two clips of one track overlap only where they cross-fade.
bool crossFades(const Plan::Clip* before, const Plan::Clip& after) { return before && before->crossFadesInto(after); }

// What the media is called: its copy's name without the extension, else its own.
std::string mediaName(const Plan::Media& m) {
    if (m.copyName) {
        const std::string stem = fs::path(*m.copyName).stem().string();
        if (!stem.empty()) return stem;
    }
    return m.name;
}

// The channel suffixes of a 5.1 or 7.1 file, in the file's order: its WAVE
// channel mask where it has one, else the order of WAVE's own speaker
// positions (AIFC has none for these layouts). Empty for other layouts.
std::vector<std::string> channelSuffixes(const Source& source) {
    const std::int64_t channels = source.media->channels;
    if (channels != 6 && channels != 8) return {};
    // Speaker bits in WAVE's order, with the names workstations give them.
    static const std::pair<std::uint32_t, const char*> speakers[] = {
        {0x1, "L"},   {0x2, "R"},     {0x4, "C"},     {0x8, "LFE"},   {0x10, "Lsr"}, {0x20, "Rsr"},
        {0x40, "Lc"}, {0x80, "Rc"},   {0x100, "Cs"},  {0x200, "Lss"}, {0x400, "Rss"}};
    std::uint32_t mask = channels == 6 ? 0x3F : 0x63F;
    const std::string& head = source.summary;
    if (source.container == Container::wave)
        for (std::size_t at = 12; at + 8 <= head.size();) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
            const std::uint32_t size = le32(p + at + 4);
            // WAVE_FORMAT_EXTENSIBLE: the mask follows the valid bits.
            if (head.compare(at, 4, "fmt ") == 0 && size >= 40 && at + 32 <= head.size() && le16(p + at + 8) == 0xFFFE &&
                std::popcount(le32(p + at + 28)) == channels)
                mask = le32(p + at + 28);
            if (size > head.size()) break;
            at += 8 + size + (size & 1);
        }
    std::vector<std::string> names;
    for (const auto& [bit, name] : speakers)
        if (mask & bit) names.push_back(name);
    if (static_cast<std::int64_t>(names.size()) != channels) return {};
    // A 5.1 file's surrounds are Ls and Rs, whether its mask says back or side.
    for (auto& name : names)
        if (channels == 6 && (name == "Lsr" || name == "Lss")) name = "Ls";
        else if (channels == 6 && (name == "Rsr" || name == "Rss")) name = "Rs";
    return names;
}

// An indirect value of a 32-bit integer, in the file's byte order.
std::string indirectInt32(std::int32_t value) {
    std::string bytes(1, 0x4C);
    bytes.append(WM::Definition::int32Type.begin(), WM::Definition::int32Type.end());
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
    return bytes;
}

void checkPlan(const Plan& plan) {
    if (plan.schemaVersion != 1) refuse("plan_schema_unsupported", "schema version " + std::to_string(plan.schemaVersion));
    if (plan.editRate < 1 || plan.editRate > 2147483647 || plan.length < 1)
        refuse("plan_invalid", "edit rate and length must be positive");
    const auto tooLong = [](std::int64_t length) { return length < 0 || length > AAFModel::componentLengthLimit; };
    if (tooLong(plan.length) || tooLong(plan.timecode.length))
        refuse("plan_too_long", "the composition is longer than " + std::to_string(AAFModel::componentLengthLimit) +
                                    " edit units, more than AAF readers here accept");
    std::set<std::string> copies;
    std::map<std::string, std::int64_t> ids;  // each media's length in edit units
    const AAFExportCoordinates grid(plan.editRate);
    for (const auto& m : plan.media) {
        std::int64_t units = 0;
        try {
            units = grid.units(m.frames, m.sampleRate);
        } catch (const AAFExportCoordinates::Failure&) {
            refuse("plan_invalid", "media " + m.id + ": its length is not on the plan's grid");
        }
        if (!ids.emplace(m.id, units).second) refuse("plan_invalid", "media " + m.id + " twice");
        if (tooLong(units) || tooLong(m.frames))
            refuse("plan_too_long", "media " + m.id + " is longer than AAF readers here accept");
        if (m.channels < 1 || m.channels > 64 || m.sampleRate < 1 || m.sampleRate > 2147483647 || m.frames < 1)
            refuse("plan_invalid", "media " + m.id + ": channels or rate out of range");
        if (plan.mediaFolder && (!m.copyName || !plainName(*m.copyName) || !copies.insert(*m.copyName).second))
            refuse("plan_invalid", "media " + m.id + ": no usable copy name");
    }
    if (plan.mediaFolder && !plainName(*plan.mediaFolder)) refuse("plan_invalid", "the media folder is not a plain name");
    if (plan.markers)
        for (const auto& marker : *plan.markers)
            if (tooLong(marker.start) || tooLong(marker.length))
                refuse("plan_too_long", "a marker lies beyond what AAF readers here accept");
    std::int64_t clips = 0;
    for (const auto& track : plan.tracks) {
        std::int64_t end = 0;
        const Plan::Clip* previous = nullptr;
        for (const auto& clip : track.clips) {
            ++clips;
            if (!ids.contains(clip.mediaID) || (clip.right && !ids.contains(clip.right->mediaID)))
                refuse("plan_invalid", "clip " + clip.id + " plays unknown media");
            auto inside = [&](const std::string& mediaID, std::int64_t sourceStart) {
                return sourceStart >= 0 && sourceStart <= ids.at(mediaID) - clip.length;
            };
            if (!inside(clip.mediaID, clip.sourceStart) || (clip.right && !inside(clip.right->mediaID, clip.right->sourceStart)))
                refuse("plan_invalid", "clip " + clip.id + " reads past the end of its media");
            // A clip's own limits first: a wrong fade is the clip's, not its neighbour's.
            if (const auto refusal = AAFExportReadLimits::fadeRefusal(clip))
                refuse(AAFExportReadLimits::writerCode(refusal->reason), refusal->subject + ": " + refusal->detail);
            if ((clip.start < end && !crossFades(previous, clip)) || clip.length < 1 || clip.sourceStart < 0 ||
                clip.start > plan.length - clip.length)
                refuse("plan_overlapping_clips", "clip " + clip.id + " overlaps its neighbour or the end");
            if (clip.start + clip.length < end) refuse("plan_overlapping_clips", "clip " + clip.id + " lies inside its neighbour");
            end = clip.start + clip.length;
            previous = &clip;
        }
    }
    if (clips == 0) refuse("plan_empty", "the plan has no clips");
    // What our reader would refuse is refused before anything is written.
    if (const auto refusal = AAFExportReadLimits::check(plan))
        refuse(AAFExportReadLimits::writerCode(refusal->reason),
               (refusal->subject.empty() ? "" : refusal->subject + ": ") + refusal->detail);
}

static_assert(AAFExportReadLimits::directoryEntries == CompoundFile::maximumEntries);
static_assert(AAFExportReadLimits::propertiesBytes == AAFObjectStore::propertiesLimit);
static_assert(AAFExportReadLimits::curvePoints == AAFCompositionReader::controlPointLimit);

AAFMobID newMobID(std::mt19937_64& random) {
    AAFMobID id{};
    const std::uint8_t prefix[] = {0x06, 0x0a, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0f, 0x20, 0x13};
    std::memcpy(id.data(), prefix, sizeof prefix);
    for (std::size_t i = 16; i < 32; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(id.data() + i, &v, 8);
    }
    return id;
}

std::string key(const AAFAUID& id) { return std::string(id.begin(), id.end()); }
std::string mobKey(const AAFMobID& id) { return std::string(id.begin(), id.end()); }

// The writer's own product identification, the same in every file it writes.
const AAFAUID writerProductID = aafAUID("6f1d2c4a-93b8-4e57-a0c2-5b7e1d94f3a6");

// A time stamp as the model keeps it: year, month, day, hour, minute, second, hundredths; UTC.
std::string timeStamp(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::string bytes;
    const int year = utc.tm_year + 1900;
    bytes += static_cast<char>(year & 0xFF);
    bytes += static_cast<char>(year >> 8);
    for (int part : {utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, 0}) bytes += static_cast<char>(part);
    return bytes;
}

// A product version: major, minor, tertiary, patch level and release type (1: released).
std::string productVersion(const std::string& text) {
    std::uint16_t parts[4]{};
    std::size_t at = 0;
    for (int i = 0; i < 4 && at < text.size(); ++i) {
        std::size_t used = 0;
        try {
            const unsigned long value = std::stoul(text.substr(at), &used);
            parts[i] = static_cast<std::uint16_t>(std::min<unsigned long>(value, 0xFFFF));
        } catch (const std::exception&) {
            break;
        }
        at += used;
        if (at >= text.size() || text[at] != '.') break;
        ++at;
    }
    std::string bytes;
    for (std::uint16_t part : parts) {
        bytes += static_cast<char>(part & 0xFF);
        bytes += static_cast<char>(part >> 8);
    }
    return bytes + static_cast<char>(1);
}

AAFAUID randomAUID(std::mt19937_64& random) {
    AAFAUID id{};
    for (std::size_t i = 0; i < 16; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(id.data() + i, &v, 8);
    }
    id[7] = static_cast<std::uint8_t>((id[7] & 0x0F) | 0x40);  // version 4, in the stored byte order
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

// Removes what this run created when it does not finish.
struct Created {
    std::optional<fs::path> output;
    std::optional<fs::path> folder;
    std::vector<fs::path> copies;
    bool done = false;
    ~Created() {
        if (done) return;
        std::error_code ec;
        for (const auto& copy : copies) fs::remove(copy, ec);
        if (folder) fs::remove(*folder, ec);
        if (output) fs::remove(*output, ec);
    }
};

class Writer {
public:
    Writer(const Plan& plan, const fs::path& output, const std::function<void(const Progress&)>& progress)
        : plan_(plan), output_(output), progress_(progress), writer_(file_), random_(std::random_device{}()) {}

    std::int64_t run() {
        checkPlan(plan_);
        for (const auto& m : plan_.media) {
            Source& source = sources_[m.id];
            source.media = &m;
            probe(source);
            source.fileMob = newMobID(random_);
            totalBytes_ += source.size;
        }
        struct stat info{};
        if (::lstat(output_.c_str(), &info) == 0) refuse("io_failure", output_.string() + " exists");
        if (plan_.mediaFolder) copyMedia();
        report("timeline", 0);
        buildObjects();
        writeFile();
        created_.done = true;
        report("written", 1);
        std::int64_t clips = 0;
        for (const auto& t : plan_.tracks) clips += static_cast<std::int64_t>(t.clips.size());
        return clips;
    }

private:
    void report(const char* phase, double fraction) {
        if (!progress_) return;
        if (fraction < lastFraction_) fraction = lastFraction_;
        if (phase == lastPhase_ && fraction < lastFraction_ + 0.01 && fraction < 1) return;
        lastFraction_ = fraction;
        lastPhase_ = phase;
        progress_({phase, fraction});
    }
    void mediaProgress(std::int64_t bytes) {
        done_ += bytes;
        report("media", totalBytes_ ? 0.9 * static_cast<double>(done_) / static_cast<double>(totalBytes_) : 0.9);
    }

    void copyMedia() {
        const fs::path folder = output_.parent_path() / *plan_.mediaFolder;
        if (::mkdir(folder.c_str(), 0700) != 0) refuseIO(errno, "cannot create " + folder.string());
        created_.folder = folder;
        for (const auto& m : plan_.media) {
            const fs::path copy = folder / *m.copyName;
            try {
                created_.copies.push_back(copy);
                m.version.recapture(m.path, copy);
            } catch (const AAFMediaVersion::Failure& failure) {
                using FC = AAFMediaVersion::FailureCase;
                const FC c = failure.failureCase();
                refuse(c == FC::unavailable || c == FC::notRegularFile ? "media_unavailable"
                       : c == FC::destinationExists || c == FC::writeFailed ? "io_failure"
                                                                            : "media_changed",
                       m.path + ": " + failure.what());
            } catch (const std::system_error& error) {
                refuseIO(error.code().value(), "copying " + m.path);
            }
            mediaProgress(sources_[m.id].size);
        }
    }

    void mobTimes(AAFObjectWriter::Object& mob) {
        writer_.setData(mob, WM::Pid::mobLastModified, now_);
        writer_.setData(mob, WM::Pid::mobCreationTime, now_);
    }

    Obj strong(AAFObjectWriter::Object& owner, std::uint16_t pid, const std::string& name, std::uint8_t cls) {
        return writer_.addStrong(owner, pid, name, AAFModel::classID(cls));
    }
    void sound(AAFObjectWriter::Object& component, std::int64_t length) {
        writer_.setWeakReference(component, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification,
                                 key(AAFModel::Definition::sound));
        writer_.setInt(component, AAFModel::Pid::componentLength, length, 8);
    }
    void descriptive(AAFObjectWriter::Object& component) {
        writer_.setWeakReference(component, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification,
                                 key(WM::Definition::descriptiveMetadata));
    }
    void timelineSlot(AAFObjectWriter::Object& slot, std::int64_t id, std::int32_t rateN, std::int32_t rateD,
                      const std::optional<std::string>& name) {
        writer_.setInt(slot, AAFModel::Pid::slotID, id, 4);
        if (name) writer_.setString(slot, AAFModel::Pid::slotName, *name);
        writer_.setRational(slot, AAFModel::Pid::timelineSlotEditRate, rateN, rateD);
        writer_.setInt(slot, AAFModel::Pid::timelineSlotOrigin, 0, 8);
    }
    // A text longer than one property holds goes into several values of the
    // same name, in order, which the reader joins again.
    void tagged(AAFObjectWriter::Object& owner, std::uint16_t pid, const std::vector<std::pair<std::string, std::string>>& values) {
        std::vector<std::pair<std::string, std::string>> indirect;
        for (const auto& [name, text] : values)
            for (const auto& piece : textPieces(text)) indirect.emplace_back(name, indirectText(piece));
        taggedIndirect(owner, pid, "UserComments", indirect);
    }
    // Pieces of whole code points, each within one indirect text property
    // (byte order, type and terminator besides its UTF-16 units).
    static std::vector<std::string> textPieces(const std::string& text) {
        constexpr std::size_t units = (AAFExportReadLimits::propertyBytes - 17 - 2) / 2;
        std::vector<std::string> pieces;
        std::size_t begin = 0, taken = 0;
        for (std::size_t at = 0; at < text.size();) {
            const auto lead = static_cast<unsigned char>(text[at]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::size_t width = length == 4 ? 2 : 1;
            if (taken + width > units) {
                pieces.push_back(text.substr(begin, at - begin));
                begin = at;
                taken = 0;
            }
            taken += width;
            at += length;
        }
        pieces.push_back(text.substr(begin));
        return pieces;
    }
    // Tagged values whose values are already indirect values.
    void taggedIndirect(AAFObjectWriter::Object& owner, std::uint16_t pid, const char* property,
                        const std::vector<std::pair<std::string, std::string>>& values) {
        char name[48];
        std::snprintf(name, sizeof name, "%s-%x", property, pid);
        auto list = writer_.addStrongVector(owner, pid, name,
                                            std::vector<AAFAUID>(values.size(), AAFModel::classID(AAFModel::Class::taggedValue)));
        for (std::size_t i = 0; i < values.size(); ++i) {
            writer_.setString(*list[i], AAFModel::Pid::taggedName, values[i].first);
            writer_.setData(*list[i], AAFModel::Pid::taggedValue, values[i].second);
        }
    }

    // One master mob for each media, named after it, a slot for each of its
    // channels: every clip of the media plays the channel it names of that one
    // file, which other readers then extract once.
    const AAFMobID& masterFor(const std::string& mediaID) {
        auto [at, inserted] = masters_.try_emplace(mediaID, AAFMobID{});
        if (inserted) at->second = newMobID(random_);
        return at->second;
    }

    void buildObjects() {
        file_.setHeaderCLSID(WM::fileSignature4K);  // the file has 4096-byte sectors
        now_ = timeStamp(std::time(nullptr));
        auto root = writer_.rootObject();
        auto header = strong(*root, 0x0002, "Header-2", AAFModel::Class::header);
        writer_.setInt(*header, WM::Pid::headerByteOrder, 0x4949, 2);
        writer_.setData(*header, WM::Pid::headerLastModified, now_);
        writer_.setData(*header, WM::Pid::headerVersion, std::string{1, 1});
        writer_.setInt(*header, WM::Pid::headerObjectModelVersion, 1, 4);
        auto content = strong(*header, AAFModel::Pid::headerContent, "Content-3b03", AAFModel::Class::contentStorage);
        auto ids = writer_.addStrongVector(*header, AAFModel::Pid::headerIdentifications, "Idents-3b06",
                                           {AAFModel::classID(AAFModel::Class::identification)});
        const Plan::Producer producer = plan_.producer.value_or(Plan::Producer{});
        writer_.setString(*ids[0], WM::Pid::identificationCompanyName, producer.company);
        writer_.setString(*ids[0], AAFModel::Pid::identificationProductName, producer.product);
        writer_.setData(*ids[0], WM::Pid::identificationProductVersion, productVersion(producer.version));
        writer_.setString(*ids[0], WM::Pid::identificationProductVersionString, producer.version);
        writer_.setAUID(*ids[0], WM::Pid::identificationProductID, writerProductID);
        writer_.setData(*ids[0], WM::Pid::identificationDate, now_);
        writer_.setData(*ids[0], WM::Pid::identificationToolkitVersion, productVersion("1.0.0"));
        writer_.setString(*ids[0], WM::Pid::identificationPlatform, "Linux");
        writer_.setAUID(*ids[0], WM::Pid::identificationGenerationAUID, randomAUID(random_));

        // Every clip's master mob first, so the composition can name them.
        for (const auto& track : plan_.tracks)
            for (const auto& clip : track.clips) {
                masterFor(clip.mediaID);
                if (clip.right) masterFor(clip.right->mediaID);
            }
        std::vector<AAFAUID> classes{AAFModel::classID(AAFModel::Class::compositionMob)};
        classes.insert(classes.end(), masters_.size(), AAFModel::classID(AAFModel::Class::masterMob));
        classes.insert(classes.end(), plan_.media.size(), AAFModel::classID(AAFModel::Class::sourceMob));
        // The mobs and the essence data are sets keyed by their mob ids.
        const AAFMobID compositionID = newMobID(random_);
        std::vector<std::string> mobKeys{mobKey(compositionID)};
        for (const auto& [name, id] : masters_) mobKeys.push_back(mobKey(id));
        for (const auto& m : plan_.media) mobKeys.push_back(mobKey(sources_[m.id].fileMob));
        auto mobs = writer_.addStrongSet(*content, AAFModel::Pid::contentMobs, "Mobs-1901", classes, AAFModel::Pid::mobID, mobKeys);
        composition(*mobs[0], compositionID);
        std::size_t at = 1;
        for (const auto& [mediaID, id] : masters_) master(*mobs[at++], mediaID, id);
        std::vector<const Source*> embedded;
        for (const auto& m : plan_.media) {
            fileMob(*mobs[at++], sources_[m.id]);
            if (!plan_.mediaFolder) embedded.push_back(&sources_[m.id]);
        }
        AAFDefinitionWriter::Used used;
        used.descriptiveMetadata = plan_.markers && !plan_.markers->empty();
        used.embedded = !plan_.mediaFolder;
        used.external = plan_.mediaFolder.has_value();
        used.gain = usesGain_;
        used.pan = usesPan_;
        used.channelCombiner = usesCombiner_;
        used.dissolve = usesDissolve_;
        used.interpolations = interpolations_;
        AAFDefinitionWriter::writeDictionary(writer_, *header, used);
        AAFDefinitionWriter::writeMetaDictionary(writer_, *root);
        if (embedded.empty()) return;
        std::vector<std::string> dataKeys;
        for (const Source* source : embedded) dataKeys.push_back(mobKey(source->fileMob));
        auto data = writer_.addStrongSet(*content, AAFModel::Pid::contentEssenceData, "EssData-1902",
                                         std::vector<AAFAUID>(embedded.size(), AAFModel::classID(AAFModel::Class::essenceData)),
                                         AAFModel::Pid::essenceDataMobID, dataKeys);
        for (std::size_t i = 0; i < embedded.size(); ++i) {
            const Source* source = embedded[i];
            writer_.setMobID(*data[i], AAFModel::Pid::essenceDataMobID, source->fileMob);
            // The file's own bytes, copied by the kernel; its state is checked around the copy.
            auto& fd = embedFds_.emplace_back(::open(source->media->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!fd.valid()) refuse("media_unavailable", source->media->path + ": " + std::strerror(errno));
            requireRecordedState(fd.get(), *source);
            writer_.setDataStream(*data[i], AAFModel::Pid::essenceDataData, "Data-2702",
                                  static_cast<std::uint64_t>(source->size),
                                  CompoundFileWriter::Source{fd.get(), 0, [this](std::uint64_t bytes) {
                                                                 mediaProgress(static_cast<std::int64_t>(bytes));
                                                             }});
            embedded_.push_back(source);
        }
    }

    // The file is the version the plan recorded: same file, size and modification time.
    static void requireRecordedState(int fd, const Source& source) {
        struct stat info{};
        const auto& recorded = source.media->version.fileState;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_ino) != recorded.inode ||
            info.st_size != recorded.bytes || info.st_mtim.tv_sec != recorded.modifiedSeconds ||
            info.st_mtim.tv_nsec != recorded.modifiedNanoseconds || info.st_size != source.size)
            refuse("media_changed", source.media->path + " is not the file the plan recorded");
    }

    void composition(AAFObjectWriter::Object& mob, const AAFMobID& id) {
        writer_.setMobID(mob, AAFModel::Pid::mobID, id);
        writer_.setString(mob, AAFModel::Pid::mobName, plan_.title);
        writer_.setAUID(mob, AAFModel::Pid::mobUsageCode, WM::Definition::usageTopLevel);
        mobTimes(mob);
        std::vector<std::pair<std::string, std::string>> values;
        if (plan_.markers) {
            values.emplace_back(AAFModel::Private::markers, AAFExportReadLimits::markerValues(*plan_.markers).dump());
        }
        if (!values.empty()) tagged(mob, AAFModel::Pid::mobUserComments, values);

        std::vector<AAFAUID> classes(plan_.tracks.size() + 1, AAFModel::classID(AAFModel::Class::timelineMobSlot));
        if (plan_.markers && !plan_.markers->empty()) classes.push_back(AAFModel::classID(AAFModel::Class::eventMobSlot));
        auto slots = writer_.addStrongVector(mob, AAFModel::Pid::mobSlots, "Slots-4403", classes);
        const auto E = static_cast<std::int32_t>(plan_.editRate);
        for (std::size_t i = 0; i < plan_.tracks.size(); ++i) {
            AAFObjectWriter::Object& slot = *slots[i];
            timelineSlot(slot, static_cast<std::int64_t>(i + 1), E, 1, plan_.tracks[i].name);
            // Editors order and number their audio tracks by it.
            writer_.setInt(slot, AAFModel::Pid::slotPhysicalTrack, static_cast<std::int64_t>(i + 1), 4);
            trackSequence(slot, plan_.tracks[i]);
            report("timeline", static_cast<double>(i + 1) / static_cast<double>(plan_.tracks.size()) * 0.05);
        }
        // Timecode.
        AAFObjectWriter::Object& tcSlot = *slots[plan_.tracks.size()];
        timelineSlot(tcSlot, 1000, plan_.timecode.editRate.numerator, plan_.timecode.editRate.denominator, "TC");
        writer_.setInt(tcSlot, AAFModel::Pid::slotPhysicalTrack, 1, 4);
        auto tc = strong(tcSlot, AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::Class::timecode);
        writer_.setWeakReference(*tc, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification,
                                 key(AAFModel::Definition::timecode));
        writer_.setInt(*tc, AAFModel::Pid::componentLength, std::max<std::int64_t>(plan_.timecode.length, 1), 8);
        writer_.setInt(*tc, AAFModel::Pid::timecodeStart, plan_.timecode.startFrame, 8);
        writer_.setInt(*tc, AAFModel::Pid::timecodeFPS, plan_.timecode.nominal, 2);
        writer_.setInt(*tc, AAFModel::Pid::timecodeDrop, plan_.timecode.dropFrame ? 1 : 0, 1);
        if (plan_.markers && !plan_.markers->empty()) {
            AAFObjectWriter::Object& slot = *slots.back();
            writer_.setInt(slot, AAFModel::Pid::slotID, 1001, 4);
            writer_.setRational(slot, AAFModel::Pid::eventSlotEditRate, E, 1);
            auto sequence = strong(slot, AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::Class::sequence);
            descriptive(*sequence);
            auto events = writer_.addStrongVector(*sequence, AAFModel::Pid::sequenceComponents, "Components-1001",
                                                  std::vector<AAFAUID>(plan_.markers->size(), AAFModel::classID(AAFModel::Class::descriptiveMarker)));
            for (std::size_t i = 0; i < events.size(); ++i) {
                const auto& m = (*plan_.markers)[i];
                descriptive(*events[i]);
                writer_.setInt(*events[i], AAFModel::Pid::componentLength, m.length, 8);
                writer_.setInt(*events[i], AAFModel::Pid::eventPosition, m.start, 8);
                if (m.comment) writer_.setString(*events[i], AAFModel::Pid::eventComment, *m.comment);
                // Name and colour where the picture editors keep them.
                if (m.name) writer_.setString(*events[i], WM::Pid::commentMarkerUser, *m.name);
                if (m.color && m.color->size() == 3) {
                    std::string rgb;
                    for (std::uint16_t part : *m.color) rgb += {static_cast<char>(part & 0xFF), static_cast<char>(part >> 8)};
                    writer_.setData(*events[i], WM::Pid::commentMarkerColor, rgb);
                }
            }
        }
    }

    // One gain or pan effect: its fixed value or its automation.
    struct Effect {
        bool gain = true;
        std::optional<AAFExportRational> constant;
        const AAFExportCurve* curve = nullptr;
    };

    // The effects a gain and an automation need: none at unity, the fixed
    // gain outside the automation.
    static void gainEffects(std::vector<Effect>& effects, const std::optional<AAFExportRational>& gain,
                            const std::optional<AAFExportCurve>& automation) {
        if (gain && *gain != AAFExportRational{1, 1}) effects.push_back({true, *gain, nullptr});
        if (automation) effects.push_back({true, std::nullopt, &*automation});
    }

    static std::uint8_t outerClass(const std::vector<Effect>& effects, std::uint8_t inner) {
        return outerClassFrom(effects, 0, inner);
    }

    static std::string indirectRational(const AAFExportRational& value) {
        std::string bytes(1, 0x4C);
        bytes.append(AAFModel::Definition::rationalType.begin(), AAFModel::Definition::rationalType.end());
        for (std::int32_t part : {value.numerator, value.denominator})
            for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<std::uint32_t>(part) >> (8 * i)) & 0xFF);
        return bytes;
    }

    AAFAUID interpolationOf(AAFExportCurve::Interpolation interpolation) {
        using I = AAFExportCurve::Interpolation;
        const AAFAUID id = interpolation == I::constant ? AAFModel::Definition::constantInterpolation
                           : interpolation == I::linear ? AAFModel::Definition::linearInterpolation
                           : interpolation == I::power  ? AAFModel::Definition::powerInterpolation
                                                        : AAFModel::Definition::logInterpolation;
        if (std::find(interpolations_.begin(), interpolations_.end(), id) == interpolations_.end()) interpolations_.push_back(id);
        return id;
    }

    // `object` (a sound component of that length already) becomes the first
    // effect, whose input is the next, down to the innermost segment of class
    // `inner`, which is returned.
    Obj effectChain(const Obj& object, const std::vector<Effect>& effects, std::size_t at, std::uint8_t inner,
                    std::int64_t length) {
        if (at == effects.size()) return object;
        const Effect& effect = effects[at];
        (effect.gain ? usesGain_ : usesPan_) = true;
        writer_.setWeakReference(*object, AAFModel::Pid::operationDefinition, AAFModel::Pid::definitionIdentification,
                                 key(effect.gain ? AAFModel::Definition::monoAudioGain : AAFModel::Definition::monoAudioPan));
        const AAFAUID parameter = effect.gain ? AAFModel::Definition::amplitude : AAFModel::Definition::pan;
        auto parameters = writer_.addStrongVector(
            *object, AAFModel::Pid::operationParameters, "Parameters-b03",
            {AAFModel::classID(effect.curve ? AAFModel::Class::varyingValue : AAFModel::Class::constantValue)});
        writer_.setAUID(*parameters[0], AAFModel::Pid::parameterDefinition, parameter);
        if (effect.curve) {
            writer_.setWeakReference(*parameters[0], AAFModel::Pid::varyingInterpolation,
                                     AAFModel::Pid::definitionIdentification, key(interpolationOf(effect.curve->interpolation)));
            auto points = writer_.addStrongVector(*parameters[0], AAFModel::Pid::varyingPoints, "PointList-4e02",
                                                  std::vector<AAFAUID>(effect.curve->points.size(),
                                                                       AAFModel::classID(AAFModel::Class::controlPoint)));
            for (std::size_t i = 0; i < points.size(); ++i) {
                const auto& point = effect.curve->points[i];
                writer_.setData(*points[i], AAFModel::Pid::controlPointValue, indirectRational(point.value));
                writer_.setRational(*points[i], AAFModel::Pid::controlPointTime, point.time.numerator, point.time.denominator);
            }
        } else {
            writer_.setData(*parameters[0], AAFModel::Pid::constantValue, indirectRational(*effect.constant));
        }
        auto input = writer_.addStrongVector(*object, AAFModel::Pid::operationInputs, "InputSegments-b02",
                                             {AAFModel::classID(outerClassFrom(effects, at + 1, inner))});
        sound(*input[0], length);
        return effectChain(input[0], effects, at + 1, inner, length);
    }
    static std::uint8_t outerClassFrom(const std::vector<Effect>& effects, std::size_t at, std::uint8_t inner) {
        return at < effects.size() ? AAFModel::Class::operationGroup : inner;
    }

    void trackSequence(AAFObjectWriter::Object& slot, const Plan::Track& track) {
        // The sequence: fillers, clips and the transitions between them. A
        // transition overlaps its two neighbours: a fade-in follows a filler
        // that reaches that far into the clip, a fade-out leads into one, a
        // cross-fade joins two clips that overlap by its length.
        struct Piece {
            const Plan::Clip* clip = nullptr;  // none: a filler, or a transition when `transition`
            std::int64_t length = 0;
            bool transition = false;
            std::int64_t cutPoint = 0;
        };
        std::vector<Piece> pieces;
        std::int64_t at = 0;         // where the sequence so far ends on the timeline
        std::int64_t fadingOut = 0;  // the last clip's fade-out into the filler after it
        auto filler = [&](std::int64_t until, std::int64_t fadeIn) {
            const std::int64_t length = until - at + fadingOut + fadeIn;
            if (fadingOut > 0) pieces.push_back({nullptr, fadingOut, true, fadingOut});
            if (length > 0) pieces.push_back({nullptr, length});
            if (fadeIn > 0) pieces.push_back({nullptr, fadeIn, true, 0});
            fadingOut = 0;
        };
        for (std::size_t i = 0; i < track.clips.size(); ++i) {
            const Plan::Clip& clip = track.clips[i];
            const bool crossFadeIn = i > 0 && crossFades(&track.clips[i - 1], clip);
            const bool crossFadeOut = i + 1 < track.clips.size() && crossFades(&clip, track.clips[i + 1]);
            if (crossFadeIn) {
                pieces.push_back({nullptr, clip.fadeIn->length, true, clip.fadeIn->length / 2});
            } else {
                filler(clip.start, clip.fadeIn ? clip.fadeIn->length : 0);
            }
            pieces.push_back({&clip, clip.length});
            at = clip.start + clip.length;
            fadingOut = clip.fadeOut && !crossFadeOut ? clip.fadeOut->length : 0;
        }
        filler(plan_.length, 0);
        // The track's pan and gain as effects over its whole sequence.
        std::vector<Effect> effects;
        if (track.panAutomation) effects.push_back({false, std::nullopt, &*track.panAutomation});
        else if (track.pan && *track.pan != AAFExportRational{1, 2}) effects.push_back({false, *track.pan, nullptr});
        gainEffects(effects, track.gain, track.automation);
        auto outer = strong(slot, AAFModel::Pid::slotSegment, "Segment-4803", outerClass(effects, AAFModel::Class::sequence));
        sound(*outer, plan_.length);
        auto sequence = effectChain(outer, effects, 0, AAFModel::Class::sequence, plan_.length);
        std::vector<AAFAUID> classes;
        std::vector<std::vector<Effect>> clipEffects;
        for (const auto& p : pieces) {
            clipEffects.emplace_back();
            if (p.clip) gainEffects(clipEffects.back(), p.clip->gain, p.clip->automation);
            // A muted clip's selector lies inside a gain of its own: a reader
            // that keeps the mute until the clip's gain ends then mutes no other clip.
            if (p.clip && p.clip->muted && clipEffects.back().empty()) clipEffects.back().push_back({true, AAFExportRational{1, 1}, nullptr});
            const std::uint8_t clipClass =
                outerClass(clipEffects.back(), !p.clip ? AAFModel::Class::sourceClip : p.clip->muted ? AAFModel::Class::selector : innerClass(*p.clip));
            classes.push_back(AAFModel::classID(p.transition ? AAFModel::Class::transition
                                                : !p.clip     ? AAFModel::Class::filler
                                                              : clipClass));
        }
        auto components = writer_.addStrongVector(*sequence, AAFModel::Pid::sequenceComponents, "Components-1001", classes);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            sound(*components[i], pieces[i].length);
            if (pieces[i].transition) {
                transition(*components[i], pieces[i].length, pieces[i].cutPoint, pieces, i);
                continue;
            }
            if (!pieces[i].clip) continue;
            const Plan::Clip& clip = *pieces[i].clip;
            auto inner = effectChain(components[i], clipEffects[i], 0, clip.muted ? AAFModel::Class::selector : innerClass(clip),
                                     pieces[i].length);
            if (clip.muted) {
                // A muted clip stays as the unplayed alternative of silence.
                auto silence = strong(*inner, WM::Pid::selectorSelected, "Selected-f01", AAFModel::Class::filler);
                sound(*silence, pieces[i].length);
                // The applications' mark of a disabled clip, without which their
                // readers keep only the silence.
                taggedIndirect(*inner, WM::Pid::componentAttributeList, "Attributes", {{"_DISABLE_CLIP_FLAG", indirectInt32(1)}});
                inner = writer_.addStrongVector(*inner, WM::Pid::selectorAlternates, "Alternates-f02",
                                                {AAFModel::classID(innerClass(clip))})[0];
                sound(*inner, pieces[i].length);
            }
            const auto sides = sidesOf(clip);
            if (sides.size() == 1) {
                sourceClip(*inner, clip, sides[0], track);
                continue;
            }
            // Every channel a clip plays, as the editors combine the channels of one clip.
            writer_.setWeakReference(*inner, AAFModel::Pid::operationDefinition, AAFModel::Pid::definitionIdentification,
                                     key(WM::Definition::audioChannelCombiner));
            usesCombiner_ = true;
            auto inputs = writer_.addStrongVector(*inner, AAFModel::Pid::operationInputs, "InputSegments-b02",
                                                  std::vector<AAFAUID>(sides.size(), AAFModel::classID(AAFModel::Class::sourceClip)));
            for (std::size_t s = 0; s < sides.size(); ++s) {
                sound(*inputs[s], pieces[i].length);
                sourceClip(*inputs[s], clip, sides[s], track);
            }
        }
    }

    // A dissolve over `length`: the curve of the fade it stands for, its exact
    // shape only in the clip's own values.
    template <typename Pieces>
    void transition(AAFObjectWriter::Object& object, std::int64_t length, std::int64_t cutPoint, const Pieces& pieces,
                    std::size_t at) {
        usesDissolve_ = true;
        writer_.setInt(object, AAFModel::Pid::transitionCutPoint, cutPoint, 8);
        auto group = strong(object, AAFModel::Pid::transitionOperation, "OperationGroup-1801", AAFModel::Class::operationGroup);
        sound(*group, length);
        writer_.setWeakReference(*group, AAFModel::Pid::operationDefinition, AAFModel::Pid::definitionIdentification,
                                 key(AAFModel::Definition::monoAudioDissolve));
        const Plan::Fade* fade = at + 1 < pieces.size() && pieces[at + 1].clip ? &*pieces[at + 1].clip->fadeIn
                                 : at > 0 && pieces[at - 1].clip              ? &*pieces[at - 1].clip->fadeOut
                                                                              : nullptr;
        const bool power = fade && fade->interpolation == AAFExportCurve::Interpolation::power;
        auto parameters = writer_.addStrongVector(*group, AAFModel::Pid::operationParameters, "Parameters-b03",
                                                  {AAFModel::classID(AAFModel::Class::varyingValue)});
        writer_.setAUID(*parameters[0], AAFModel::Pid::parameterDefinition, AAFModel::Definition::level);
        writer_.setWeakReference(*parameters[0], AAFModel::Pid::varyingInterpolation, AAFModel::Pid::definitionIdentification,
                                 key(interpolationOf(power ? AAFExportCurve::Interpolation::power
                                                           : AAFExportCurve::Interpolation::linear)));
        auto points = writer_.addStrongVector(*parameters[0], AAFModel::Pid::varyingPoints, "PointList-4e02",
                                              std::vector<AAFAUID>(2, AAFModel::classID(AAFModel::Class::controlPoint)));
        for (int i = 0; i < 2; ++i) {
            writer_.setData(*points[i], AAFModel::Pid::controlPointValue, indirectRational({i, 1}));
            writer_.setRational(*points[i], AAFModel::Pid::controlPointTime, i, 1);
        }
    }

    // One channel a clip plays: its media, the master's track and the start in it.
    struct Side {
        std::string mediaID;
        std::int64_t slot = 1;
        std::int64_t start = 0;
    };
    std::vector<Side> sidesOf(const Plan::Clip& clip) {
        std::vector<Side> sides{{clip.mediaID, clip.sourceChannel.value_or(0) + 1, clip.sourceStart}};
        if (clip.right) {
            sides.push_back({clip.right->mediaID, clip.right->sourceChannel.value_or(0) + 1, clip.right->sourceStart});
        } else if (!clip.sourceChannel) {
            for (std::int64_t c = 2; c <= sources_[clip.mediaID].media->channels; ++c) sides.push_back({clip.mediaID, c, clip.sourceStart});
        }
        return sides;
    }
    std::uint8_t innerClass(const Plan::Clip& clip) {
        return sidesOf(clip).size() > 1 ? AAFModel::Class::operationGroup : AAFModel::Class::sourceClip;
    }

    void sourceClip(AAFObjectWriter::Object& object, const Plan::Clip& clip, const Side& side, const Plan::Track& track) {
        writer_.setMobID(object, AAFModel::Pid::sourceID, masterFor(side.mediaID));
        writer_.setInt(object, AAFModel::Pid::sourceMobSlotID, side.slot, 4);
        writer_.setInt(object, AAFModel::Pid::startTime, side.start, 8);
        // What AAF has no place for: the timeline events a clip stands for, its
        // name (the master is the media's), the exact fade shapes (the
        // transitions around the clip give their lengths) and where the track's
        // name came from.
        tagged(object, AAFModel::Pid::componentUserComments,
               {{AAFModel::Private::clip, AAFExportReadLimits::clipValues(clip, track).dump()}});
    }

    void master(AAFObjectWriter::Object& mob, const std::string& mediaID, const AAFMobID& id) {
        const Source& source = sources_[mediaID];
        writer_.setMobID(mob, AAFModel::Pid::mobID, id);
        writer_.setString(mob, AAFModel::Pid::mobName, mediaName(*source.media));
        mobTimes(mob);
        const auto channels = static_cast<std::size_t>(source.media->channels);
        auto slots = writer_.addStrongVector(mob, AAFModel::Pid::mobSlots, "Slots-4403",
                                             std::vector<AAFAUID>(channels, AAFModel::classID(AAFModel::Class::timelineMobSlot)));
        const AAFExportCoordinates grid(plan_.editRate);
        const std::int64_t length = grid.units(source.media->frames, source.media->sampleRate);
        const auto suffixes = channelSuffixes(source);
        for (std::size_t c = 0; c < channels; ++c) {
            // A surround file's tracks carry the channel's name as workstations suffix it.
            std::optional<std::string> name;
            if (!suffixes.empty()) name = mediaName(*source.media) + "." + suffixes[c];
            timelineSlot(*slots[c], static_cast<std::int64_t>(c + 1), static_cast<std::int32_t>(plan_.editRate), 1, name);
            // The 1-based channel of the file this slot plays, as the picture
            // editors number it and, on the clip, as the object model does:
            // a clip without ChannelIDs plays every channel of the file's track.
            writer_.setInt(*slots[c], AAFModel::Pid::slotPhysicalTrack, static_cast<std::int64_t>(c + 1), 4);
            auto clip = strong(*slots[c], AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::Class::sourceClip);
            sound(*clip, length);
            writer_.setMobID(*clip, AAFModel::Pid::sourceID, source.fileMob);
            writer_.setInt(*clip, AAFModel::Pid::sourceMobSlotID, 1, 4);
            writer_.setInt(*clip, AAFModel::Pid::startTime, 0, 8);
            writer_.setInt(*clip, AAFModel::Pid::channelIDs, static_cast<std::int64_t>(c + 1), 4);
        }
    }

    void fileMob(AAFObjectWriter::Object& mob, const Source& source) {
        const Plan::Media& m = *source.media;
        writer_.setMobID(mob, AAFModel::Pid::mobID, source.fileMob);
        writer_.setString(mob, AAFModel::Pid::mobName, mediaName(m));
        mobTimes(mob);
        // One track holds every channel of the file, as its descriptor says.
        auto slots = writer_.addStrongVector(mob, AAFModel::Pid::mobSlots, "Slots-4403",
                                             {AAFModel::classID(AAFModel::Class::timelineMobSlot)});
        timelineSlot(*slots[0], 1, static_cast<std::int32_t>(m.sampleRate), 1, std::nullopt);
        writer_.setInt(*slots[0], AAFModel::Pid::slotPhysicalTrack, 1, 4);
        auto clip = strong(*slots[0], AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::Class::sourceClip);
        sound(*clip, m.frames);
        writer_.setMobID(*clip, AAFModel::Pid::sourceID, AAFMobID{});
        writer_.setInt(*clip, AAFModel::Pid::sourceMobSlotID, 0, 4);
        const bool wave = source.container == Container::wave;
        auto descriptor = strong(mob, AAFModel::Pid::sourceMobDescriptor, "Desc-4701",
                                 wave ? AAFModel::Class::wavDescriptor : AAFModel::Class::aifcDescriptor);
        const auto rate = static_cast<std::int32_t>(m.sampleRate);
        // The file descriptor's own properties and the summary: rate, channels and
        // bits are the summary's, which the WAVE and AIFC descriptors do not repeat.
        writer_.setRational(*descriptor, AAFModel::Pid::fileSampleRate, rate, 1);
        writer_.setInt(*descriptor, AAFModel::Pid::fileLength, m.frames, 8);
        writer_.setWeakReference(*descriptor, WM::Pid::fileContainerFormat, AAFModel::Pid::definitionIdentification,
                                 key(plan_.mediaFolder ? WM::Definition::containerExternal : WM::Definition::containerAAF));
        writer_.setData(*descriptor, wave ? AAFModel::Pid::wavSummary : AAFModel::Pid::aifcSummary, source.summary);
        if (plan_.mediaFolder) {
            const std::string folder = plan_.mediaLocatorBase
                                           ? folderURL(*plan_.mediaLocatorBase)
                                           : fileURLString(fs::absolute(output_.parent_path() / *plan_.mediaFolder), true);
            const std::string url = folder + fileURLString(fs::path("/") / *m.copyName).substr(std::string("file:///").size());
            auto locators = writer_.addStrongVector(*descriptor, AAFModel::Pid::descriptorLocator, "Locators-2f01",
                                                    {AAFModel::classID(AAFModel::Class::networkLocator)});
            writer_.setString(*locators[0], AAFModel::Pid::locatorURL, url);
        }
    }

    void writeFile() {
        writer_.finish();
        // The plan's check bounds this count; should it ever not, the file is not written.
        if (file_.entryCount() > CompoundFile::maximumEntries)
            refuse("limit_objects", "the AAF file would hold " + std::to_string(file_.entryCount()) +
                                        " directory entries, its readers take " + std::to_string(CompoundFile::maximumEntries));
        created_.output = output_;
        try {
            file_.write(output_);
        } catch (const std::system_error& error) {
            // The output existed before only if the exclusive create itself failed.
            if (error.code().value() == EEXIST) created_.output.reset();
            if (error.code().value() == ENODATA) refuse("media_changed", "a media file became shorter while it was embedded");
            refuseIO(error.code().value(), "writing " + output_.string());
        }
        for (std::size_t i = 0; i < embedded_.size(); ++i) requireRecordedState(embedFds_[i].get(), *embedded_[i]);
    }

    const Plan& plan_;
    fs::path output_;
    std::function<void(const Progress&)> progress_;
    CompoundFileWriter file_;
    AAFObjectWriter writer_;
    std::mt19937_64 random_;
    std::map<std::string, Source> sources_;
    std::map<std::string, AAFMobID> masters_;
    std::vector<Fd> embedFds_;
    std::vector<const Source*> embedded_;
    Created created_;
    std::int64_t totalBytes_ = 0, done_ = 0;
    double lastFraction_ = 0;
    std::string now_;
    bool usesGain_ = false, usesPan_ = false, usesCombiner_ = false, usesDissolve_ = false;
    std::vector<AAFAUID> interpolations_;
    std::string lastPhase_;
};

}  // namespace

std::int64_t write(const AAFExportDocument& plan, const std::filesystem::path& output,
                   const std::function<void(const Progress&)>& progress) {
    return Writer(plan, output, progress).run();
}

}  // namespace tarvello::AAFPlanWriter
