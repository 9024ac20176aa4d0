#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MXFMetadata.h"
#include "MXFStore.h"

namespace tarvello::mxf {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t maxPackBytes = 1u << 16;
constexpr std::uint64_t maxHeaderBytes = 64u << 20;
constexpr std::uint64_t maxIndexBytes = 256u << 20;

bool sameUL(std::string_view key, const UL& ul) { return key.size() == 16 && std::memcmp(key.data(), ul.data(), 16) == 0; }
// Partition packs share all bytes but the kind and status.
bool isPartitionKey(std::string_view key) {
    const UL pattern = labels::partition(0, 0);
    return key.size() == 16 && std::memcmp(key.data(), pattern.data(), 13) == 0 && key[15] == 0 &&
           key[13] >= 2 && key[13] <= 4 && key[14] >= 1 && key[14] <= 4;
}
bool ignoresVersion(std::string_view key, const UL& ul) {
    if (key.size() != 16) return false;
    UL label{};
    std::memcpy(label.data(), key.data(), 16);
    return sameLabel(label, ul);
}

class File {
public:
    explicit File(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd_);
            throw Failure("not a regular file");
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~File() { ::close(fd_); }
    std::uint64_t size() const { return size_; }
    Bytes read(std::uint64_t offset, std::uint64_t count, const char* what) const {
        if (offset > size_ || count > size_ - offset) throw Failure(std::string(what) + " lies beyond the end of the file");
        Bytes data(count, '\0');
        std::uint64_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, data.data() + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Failure("cannot read " + path_.string() + ": " + (n < 0 ? std::strerror(errno) : "short read"));
            done += static_cast<std::uint64_t>(n);
        }
        return data;
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One KLV's key and where its value lies, checked against a limit.
struct KLV {
    Bytes key;
    std::uint64_t valueOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return valueOffset + length; }
};
KLV klvAt(const File& file, std::uint64_t offset, std::uint64_t limit, const char* what) {
    if (offset >= limit || limit > file.size()) throw Failure(std::string(what) + " lies beyond the end of the file");
    const Bytes head = file.read(offset, std::min<std::uint64_t>(25, limit - offset), what);
    Reader in(head, what);
    KLV klv;
    klv.key = Bytes(in.take(16));
    klv.length = readLength(in);
    klv.valueOffset = offset + in.position();
    if (klv.length > limit - klv.valueOffset) throw Failure(std::string(what) + " runs past its bounds");
    return klv;
}

// Past the KLV fill that aligns what follows a partition pack to the KAG.
std::uint64_t afterFill(const File& file, std::uint64_t offset) {
    while (offset + 17 <= file.size()) {
        const KLV klv = klvAt(file, offset, file.size(), "fill item");
        if (!ignoresVersion(klv.key, labels::fill)) break;
        offset = klv.end();
    }
    return offset;
}

struct Partition {
    std::uint8_t kind = 0;
    std::uint64_t self = 0, previous = 0, footer = 0, headerBytes = 0, indexBytes = 0;
    std::uint32_t indexSid = 0, bodySid = 0;
    Bytes operationalPattern;
    std::uint64_t packEnd = 0;
};
Partition partitionAt(const File& file, std::uint64_t offset) {
    const KLV klv = klvAt(file, offset, file.size(), "partition pack");
    if (!isPartitionKey(klv.key)) throw Failure("no partition pack at offset " + std::to_string(offset));
    if (klv.length < 88 || klv.length > maxPackBytes) throw Failure("partition pack has an invalid length");
    const Bytes value = file.read(klv.valueOffset, klv.length, "partition pack");
    Reader in(value, "partition pack");
    Partition p;
    p.kind = static_cast<std::uint8_t>(klv.key[13]);
    if (in.u16() != 1) throw Failure("unsupported MXF major version");
    in.u16();
    in.u32();
    p.self = in.u64();
    p.previous = in.u64();
    p.footer = in.u64();
    p.headerBytes = in.u64();
    p.indexBytes = in.u64();
    p.indexSid = in.u32();
    in.u64();
    p.bodySid = in.u32();
    p.operationalPattern = Bytes(in.take(16));
    p.packEnd = klv.end();
    if (p.self != offset) throw Failure("partition pack at " + std::to_string(offset) + " names another place");
    if (p.headerBytes > file.size() - p.packEnd || p.indexBytes > file.size() - p.packEnd - p.headerBytes)
        throw Failure("partition byte counts run past the end of the file");
    return p;
}

struct Set {
    Bytes key;
    std::map<std::uint16_t, Bytes> items;
    const Bytes* find(Tag tag) const {
        auto it = items.find(static_cast<std::uint16_t>(tag));
        return it == items.end() ? nullptr : &it->second;
    }
    const Bytes& need(Tag tag, const char* what) const {
        if (const Bytes* value = find(tag)) return *value;
        throw Failure(std::string("header metadata lacks ") + what);
    }
    std::uint64_t number(Tag tag, const char* what) const {
        const Bytes& value = need(tag, what);
        if (value.empty() || value.size() > 8) throw Failure(std::string("header metadata: invalid ") + what);
        std::uint64_t v = 0;
        for (char c : value) v = v << 8 | static_cast<unsigned char>(c);
        return v;
    }
    Rational rational(Tag tag, const char* what) const {
        const Bytes& value = need(tag, what);
        if (value.size() != 8) throw Failure(std::string("header metadata: invalid ") + what);
        Reader in(value, what);
        return in.rational();
    }
};

std::vector<Bytes> referenceBatch(const Bytes& value, const char* what) {
    Reader in(value, what);
    const std::uint32_t count = in.u32();
    if (in.u32() != 16 || count > in.remaining() / 16) throw Failure(std::string("header metadata: invalid ") + what);
    std::vector<Bytes> refs;
    for (std::uint32_t i = 0; i < count; ++i) refs.emplace_back(in.take(16));
    return refs;
}

struct HeaderMetadata {
    std::map<Bytes, Set> byInstance;
    std::vector<const Set*> ofKind(const UL& key) const {
        std::vector<const Set*> found;
        for (const auto& [id, set] : byInstance)
            if (ignoresVersion(set.key, key)) found.push_back(&set);
        return found;
    }
    const Set& resolve(const Bytes& reference, const char* what) const {
        auto it = byInstance.find(reference);
        if (it == byInstance.end()) throw Failure(std::string("header metadata: unresolved reference to the ") + what);
        return it->second;
    }
};

HeaderMetadata parseHeaderMetadata(const File& file, std::uint64_t start, std::uint64_t count) {
    const Bytes bytes = file.read(start, count, "header metadata");
    Reader in(bytes, "header metadata");
    std::map<std::uint16_t, std::uint16_t> dynamicTags;  // tag in the file -> our tag
    bool sawPrimer = false;
    HeaderMetadata metadata;
    while (!in.atEnd()) {
        const std::string_view key = in.take(16);
        const std::uint64_t length = readLength(in);
        if (length > in.remaining()) throw Failure("header metadata item runs past its partition");
        Reader value(in.take(static_cast<std::size_t>(length)), "header metadata set");
        if (ignoresVersion(key, labels::fill)) continue;
        if (sameUL(key, labels::primer)) {
            if (sawPrimer) throw Failure("header metadata has two primer packs");
            sawPrimer = true;
            const std::uint32_t count = value.u32();
            if (value.u32() != 18 || count > value.remaining() / 18) throw Failure("primer pack damaged");
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint16_t tag = value.u16();
                const UL label = value.array<16>();
                for (const TagLabel& known : tagLabels())
                    if (sameLabel(known.label, label)) dynamicTags[tag] = static_cast<std::uint16_t>(known.tag);
            }
            continue;
        }
        if (!sawPrimer) throw Failure("header metadata does not start with a primer pack");
        if (key.substr(0, 6) != std::string_view("\x06\x0e\x2b\x34\x02\x53", 6)) continue;
        Set set;
        set.key = Bytes(key);
        while (!value.atEnd()) {
            std::uint16_t tag = value.u16();
            const std::uint16_t size = value.u16();
            const std::string_view item = value.take(size);
            if (tag >= 0x8000) {
                auto known = dynamicTags.find(tag);
                if (known == dynamicTags.end()) continue;
                tag = known->second;
            }
            set.items[tag] = Bytes(item);
        }
        const Bytes* instance = set.find(Tag::instanceUID);
        if (!instance || instance->size() != 16) throw Failure("header metadata set without an instance UID");
        if (!metadata.byInstance.emplace(*instance, std::move(set)).second)
            throw Failure("header metadata holds one instance UID twice");
    }
    if (!sawPrimer) throw Failure("header metadata lacks its primer pack");
    return metadata;
}

// The byte count starts after the pack; some writers count it from after the
// KAG fill that follows the pack instead: both readings are tried.
HeaderMetadata readHeaderMetadata(const File& file, const Partition& header) {
    if (header.headerBytes == 0 || header.headerBytes > maxHeaderBytes) throw Failure("header metadata missing or too large");
    const std::uint64_t aligned = afterFill(file, header.packEnd);
    try {
        return parseHeaderMetadata(file, header.packEnd, header.headerBytes);
    } catch (const Failure&) {
        if (aligned == header.packEnd || aligned - header.packEnd > header.packEnd + header.headerBytes) throw;
        return parseHeaderMetadata(file, aligned, header.headerBytes);
    }
}

}  // namespace

TrackFileInfo readTrackFile(const fs::path& path) {
    const File file(path);
    if (file.size() < 64) throw Failure("too short for an MXF file");

    // The random index pack at the end lists every partition.
    const Bytes tail = file.read(file.size() - 4, 4, "random index pack");
    Reader tailReader(tail, "random index pack");
    const std::uint32_t ripLength = tailReader.u32();
    if (ripLength < 20 + 12 || ripLength > file.size() || ripLength > (1u << 24))
        throw Failure("random index pack missing or damaged");
    const std::uint64_t ripOffset = file.size() - ripLength;
    const KLV rip = klvAt(file, ripOffset, file.size(), "random index pack");
    if (!sameUL(rip.key, labels::randomIndex) || rip.end() != file.size() || (rip.length - 4) % 12 != 0)
        throw Failure("random index pack missing or damaged");
    const Bytes ripValue = file.read(rip.valueOffset, rip.length - 4, "random index pack");
    Reader ripReader(ripValue, "random index pack");
    std::vector<std::uint64_t> listed;
    while (!ripReader.atEnd()) {
        ripReader.u32();
        const std::uint64_t offset = ripReader.u64();
        if (offset >= ripOffset || (!listed.empty() && offset <= listed.back()))
            throw Failure("random index pack names a partition outside the file or out of order");
        listed.push_back(offset);
    }
    if (listed.empty() || listed.front() != 0) throw Failure("random index pack does not start at the header");

    const Partition header = partitionAt(file, 0);
    if (header.kind != 2) throw Failure("the file does not start with a header partition");
    // OP-Atom with any of its qualifiers (bytes 13 and 14).
    if (header.operationalPattern.size() != 16 ||
        !ignoresVersion(header.operationalPattern.substr(0, 13) + std::string(3, '\0'), labels::opAtom))
        throw Failure("not an OP-Atom track file");
    if (header.footer == 0 || header.footer >= ripOffset) throw Failure("header partition names no footer");

    // From the footer back to the header, each step strictly earlier: no cycles.
    std::vector<Partition> partitions;
    std::uint64_t at = header.footer;
    while (true) {
        Partition p = partitionAt(file, at);
        partitions.insert(partitions.begin(), p);
        if (at == 0) break;
        if (p.previous >= at) throw Failure("partitions do not lead back to the header");
        if (partitions.size() > listed.size()) throw Failure("partition chain disagrees with the random index pack");
        at = p.previous;
    }
    if (partitions.size() != listed.size()) throw Failure("partition chain disagrees with the random index pack");
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (partitions[i].self != listed[i]) throw Failure("partition chain disagrees with the random index pack");
    const Partition& footer = partitions.back();
    if (footer.kind != 4) throw Failure("the last partition is not a footer");

    const HeaderMetadata metadata = readHeaderMetadata(file, partitions.front());
    const auto prefaces = metadata.ofKind(labels::preface);
    if (prefaces.size() != 1) throw Failure("header metadata needs exactly one preface");
    const Set& storage = metadata.resolve(prefaces.front()->need(Tag::contentStorageRef, "content storage"), "content storage");
    const Set* filePackage = nullptr;
    for (const Bytes& ref : referenceBatch(storage.need(Tag::packages, "packages"), "packages")) {
        const Set& package = metadata.resolve(ref, "package");
        if (ignoresVersion(package.key, labels::sourcePackage) && package.find(Tag::descriptor)) {
            if (filePackage) throw Failure("an OP-Atom file holds one file package");
            filePackage = &package;
        }
    }
    if (!filePackage) throw Failure("header metadata has no file package");
    const Bytes& umid = filePackage->need(Tag::packageUID, "package UID");
    if (umid.size() != 32) throw Failure("header metadata: invalid package UID");

    TrackFileInfo info;
    std::copy(umid.begin() + 16, umid.end(), info.assetUUID.begin());
    const Set& descriptor = metadata.resolve(filePackage->need(Tag::descriptor, "descriptor"), "descriptor");
    info.isPicture = ignoresVersion(descriptor.key, labels::rgbaDescriptor);
    if (!info.isPicture && !ignoresVersion(descriptor.key, labels::waveDescriptor))
        throw Failure("the essence is neither JPEG 2000 pictures nor PCM sound");
    info.editRate = descriptor.rational(Tag::sampleRate, "sample rate");
    if (info.editRate.numerator <= 0 || info.editRate.denominator <= 0) throw Failure("invalid edit rate");
    const std::uint64_t duration = descriptor.number(Tag::containerDuration, "container duration");
    if (duration > file.size() / 20) throw Failure("container duration exceeds what the file can hold");
    info.containerDuration = static_cast<std::int64_t>(duration);
    const Bytes& container = descriptor.need(Tag::essenceContainer, "essence container");
    if (container.size() != 16) throw Failure("header metadata: invalid essence container");
    UL containerLabel{};
    std::copy(container.begin(), container.end(), containerLabel.begin());
    info.essenceContainer = hexUL(containerLabel);
    if (!ignoresVersion(container, info.isPicture ? labels::j2kContainer : labels::waveContainer))
        throw Failure("unsupported essence container " + info.essenceContainer);

    if (info.isPicture) {
        info.storedWidth = static_cast<std::uint32_t>(descriptor.number(Tag::storedWidth, "stored width"));
        info.storedHeight = static_cast<std::uint32_t>(descriptor.number(Tag::storedHeight, "stored height"));
        if (const Bytes* subs = descriptor.find(Tag::subDescriptors)) {
            for (const Bytes& ref : referenceBatch(*subs, "sub-descriptors")) {
                const Set& sub = metadata.resolve(ref, "sub-descriptor");
                if (!ignoresVersion(sub.key, labels::j2kSubDescriptor)) continue;
                CodestreamHeader j2k;
                j2k.rsiz = static_cast<std::uint16_t>(sub.number(Tag::rsiz, "Rsiz"));
                j2k.xsiz = static_cast<std::uint32_t>(sub.number(Tag::xsiz, "Xsiz"));
                j2k.ysiz = static_cast<std::uint32_t>(sub.number(Tag::ysiz, "Ysiz"));
                j2k.xosiz = static_cast<std::uint32_t>(sub.number(Tag::xosiz, "XOsiz"));
                j2k.yosiz = static_cast<std::uint32_t>(sub.number(Tag::yosiz, "YOsiz"));
                j2k.xtsiz = static_cast<std::uint32_t>(sub.number(Tag::xtsiz, "XTsiz"));
                j2k.ytsiz = static_cast<std::uint32_t>(sub.number(Tag::ytsiz, "YTsiz"));
                j2k.csiz = static_cast<std::uint16_t>(sub.number(Tag::csiz, "Csiz"));
                if (const Bytes* coding = sub.find(Tag::codingStyleDefault)) j2k.codingStyle = *coding;
                if (const Bytes* quantization = sub.find(Tag::quantizationDefault)) j2k.quantization = *quantization;
                info.codestream = j2k;
            }
        }
        if (!info.codestream) throw Failure("picture descriptor lacks its JPEG 2000 sub-descriptor");
    } else {
        info.audioSamplingRate = descriptor.rational(Tag::audioSamplingRate, "audio sampling rate");
        info.channelCount = static_cast<std::uint32_t>(descriptor.number(Tag::channelCount, "channel count"));
        info.quantizationBits = static_cast<std::uint32_t>(descriptor.number(Tag::quantizationBits, "quantization bits"));
        info.blockAlign = static_cast<std::uint16_t>(descriptor.number(Tag::blockAlign, "block align"));
        if (const Bytes* assignment = descriptor.find(Tag::channelAssignment); assignment && assignment->size() == 16) {
            UL label{};
            std::copy(assignment->begin(), assignment->end(), label.begin());
            info.channelAssignment = label;
        }
        if (info.channelCount == 0 || info.channelCount > 64 || info.quantizationBits == 0 || info.quantizationBits > 32)
            throw Failure("sound descriptor out of range");
    }

    // The essence lies in the one body partition of the essence's body SID.
    const Partition* body = nullptr;
    std::uint64_t bodyEnd = 0;
    for (std::size_t i = 0; i < partitions.size(); ++i)
        if (partitions[i].bodySid == bodySID) {
            if (body) throw Failure("essence spread over several partitions");
            body = &partitions[i];
            bodyEnd = i + 1 < partitions.size() ? partitions[i + 1].self : ripOffset;
        }
    if (!body) throw Failure("no partition holds the essence");
    const std::uint64_t essenceStart = afterFill(file, afterFill(file, body->packEnd) + body->headerBytes + body->indexBytes);

    // Index table segments in the footer.
    if (footer.indexBytes == 0 || footer.indexBytes > maxIndexBytes) throw Failure("the footer holds no index table");
    const std::uint64_t indexStart =
        footer.headerBytes ? afterFill(file, afterFill(file, footer.packEnd) + footer.headerBytes) : afterFill(file, footer.packEnd);
    const Bytes indexBytes = file.read(indexStart, std::min(footer.indexBytes, file.size() - indexStart), "index table");
    Reader index(indexBytes, "index table");
    std::vector<std::uint64_t> streamOffsets;
    std::uint64_t constantSize = 0;
    while (!index.atEnd()) {
        const std::string_view key = index.take(16);
        const std::uint64_t length = readLength(index);
        if (length > index.remaining()) throw Failure("index table segment runs past its partition");
        Reader value(index.take(static_cast<std::size_t>(length)), "index table segment");
        if (ignoresVersion(key, labels::fill)) continue;
        if (!sameUL(key, labels::indexSegment)) throw Failure("unexpected item in the index table");
        std::uint64_t start = 0, segmentDuration = 0;
        std::uint32_t unitBytes = 0;
        std::optional<std::string_view> entries;
        while (!value.atEnd()) {
            const std::uint16_t tag = value.u16();
            const std::uint16_t size = value.u16();
            Reader item(value.take(size), "index table property");
            switch (static_cast<Tag>(tag)) {
            case Tag::indexStartPosition: start = item.u64(); break;
            case Tag::indexDuration: segmentDuration = item.u64(); break;
            case Tag::editUnitByteCount: unitBytes = item.u32(); break;
            case Tag::indexEntryArray: entries = item.take(item.remaining()); break;
            default: break;
            }
        }
        if (unitBytes) {
            constantSize = unitBytes;
            continue;
        }
        if (!entries) throw Failure("index table segment without entries");
        Reader array(*entries, "index entry array");
        const std::uint32_t count = array.u32();
        const std::uint32_t entrySize = array.u32();
        if (entrySize < 11 || count > array.remaining() / entrySize || count != segmentDuration ||
            start != streamOffsets.size())
            throw Failure("index table segment damaged");
        for (std::uint32_t i = 0; i < count; ++i) {
            Reader entry(array.take(entrySize), "index entry");
            entry.take(3);
            streamOffsets.push_back(entry.u64());
        }
    }
    if (constantSize) {
        if (!streamOffsets.empty()) throw Failure("index table mixes constant and variable edit units");
        for (std::uint64_t i = 0; i < duration; ++i) streamOffsets.push_back(i * constantSize);
    }
    if (streamOffsets.size() != duration) throw Failure("index table and container duration disagree");

    // Every indexed edit unit must be one essence element of this track, in order, inside the body.
    const UL& elementKey = info.isPicture ? labels::j2kElement : labels::waveElement;
    std::uint64_t expected = essenceStart;
    for (std::uint64_t offset : streamOffsets) {
        if (offset > bodyEnd - essenceStart || essenceStart + offset != expected)
            throw Failure("index table points outside the essence");
        const KLV element = klvAt(file, essenceStart + offset, bodyEnd, "essence element");
        if (!ignoresVersion(element.key, elementKey)) throw Failure("index table points at no essence element");
        if (info.isPicture) {
            const Bytes soc = file.read(element.valueOffset, std::min<std::uint64_t>(2, element.length), "codestream");
            if (soc != std::string_view("\xff\x4f", 2)) throw Failure("a picture element holds no JPEG 2000 codestream");
        } else if (info.blockAlign == 0 || element.length % info.blockAlign != 0) {
            throw Failure("a sound element does not hold whole sample frames");
        }
        if (info.isPicture && info.frameOffsets.empty()) {
            // The descriptor must tell the truth about the codestreams it describes.
            const CodestreamHeader first = parseCodestreamHeader(
                file.read(element.valueOffset, std::min<std::uint64_t>(element.length, 1u << 16), "codestream"));
            const CodestreamHeader& described = *info.codestream;
            if (first.rsiz != described.rsiz || first.xsiz != described.xsiz || first.ysiz != described.ysiz ||
                first.csiz != described.csiz || first.storedWidth() != info.storedWidth ||
                first.storedHeight() != info.storedHeight)
                throw Failure("the picture descriptor disagrees with the codestream");
        }
        info.frameOffsets.push_back(essenceStart + offset);
        info.frameLengths.push_back(element.length);
        expected = element.end();
    }
    return info;
}

}  // namespace tarvello::mxf
