#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "MXFMetadata.h"
#include "MXFStore.h"

namespace tarvello::mxf {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxIndexEntriesPerSegment = 4000;  // 11 bytes each under a 16-bit local length

std::uint64_t elementSize(std::uint64_t payload) { return 16 + (payload < (1u << 24) ? 4 : 8) + payload; }

Bytes timestampNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    Writer out;
    out.u16(static_cast<std::uint16_t>(utc.tm_year + 1900));
    out.u8(static_cast<std::uint8_t>(utc.tm_mon + 1));
    out.u8(static_cast<std::uint8_t>(utc.tm_mday));
    out.u8(static_cast<std::uint8_t>(utc.tm_hour));
    out.u8(static_cast<std::uint8_t>(utc.tm_min));
    out.u8(static_cast<std::uint8_t>(utc.tm_sec));
    out.u8(static_cast<std::uint8_t>(millis / 4));
    return out.take();
}

Bytes utf16(std::string_view ascii) {
    Writer out;
    for (char c : ascii) out.u16(static_cast<unsigned char>(c));
    return out.take();
}

UMID umidFor(const UUID& material) {
    UMID umid{0x06, 0x0a, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0f, 0x20, 0x13, 0x00, 0x00, 0x00};
    std::copy(material.begin(), material.end(), umid.begin() + 16);
    return umid;
}

// The file's essence containers: its one mapping and the generic container's
// label for frame-wrapped elements. Readers take an OP-Atom file whose packs name
// a single container for one clip-wrapped element.
Bytes essenceContainerBatch(const UL& container) {
    Writer batch;
    batch.u32(2);
    batch.u32(16);
    batch.raw(container);
    batch.raw(labels::genericContainerMultipleWrappings);
    return batch.take();
}

Bytes partitionPack(std::uint8_t kind, std::uint64_t self, std::uint64_t previous, std::uint64_t footer,
                    std::uint64_t headerBytes, std::uint64_t indexBytes, std::uint32_t indexSid, std::uint32_t bodySid,
                    const UL& container) {
    Writer value;
    value.u16(1);
    value.u16(3);
    value.u32(1);  // KAG
    value.u64(self);
    value.u64(previous);
    value.u64(footer);
    value.u64(headerBytes);
    value.u64(indexBytes);
    value.u32(indexSid);
    value.u64(0);  // body offset
    value.u32(bodySid);
    value.raw(labels::opAtom);
    value.raw(essenceContainerBatch(container));
    Writer out;
    out.raw(labels::partition(kind, 0x04));
    writeLength(out, value.size());
    out.raw(value.bytes());
    return out.take();
}

Bytes randomIndexPack(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& partitions) {
    Writer value;
    for (const auto& [sid, offset] : partitions) {
        value.u32(sid);
        value.u64(offset);
    }
    Writer out;
    out.raw(labels::randomIndex);
    writeLength(out, value.size() + 4);
    out.raw(value.bytes());
    out.u32(static_cast<std::uint32_t>(out.size() + 4));
    return out.take();
}

Bytes indexSegments(Rational rate, const std::vector<std::uint64_t>& streamOffsets, std::uint64_t constantSize,
                    std::int64_t duration) {
    Writer all;
    std::size_t start = 0;
    do {
        const std::size_t count =
            constantSize ? 0 : std::min(maxIndexEntriesPerSegment, streamOffsets.size() - start);
        LocalSet segment(labels::indexSegment);
        segment.uuid(Tag::instanceUID, randomUUID());
        segment.rational(Tag::indexEditRate, rate);
        segment.u64(Tag::indexStartPosition, constantSize ? 0 : start);
        segment.u64(Tag::indexDuration, constantSize ? static_cast<std::uint64_t>(duration) : count);
        segment.u32(Tag::editUnitByteCount, static_cast<std::uint32_t>(constantSize));
        segment.u32(Tag::indexSID, indexSID);
        segment.u32(Tag::bodySID, bodySID);
        segment.u8(Tag::sliceCount, 0);
        segment.u8(Tag::posTableCount, 0);
        Writer deltas;
        deltas.u32(1);
        deltas.u32(6);
        deltas.u8(0);
        deltas.u8(0);
        deltas.u32(0);
        segment.item(Tag::deltaEntryArray, deltas.bytes());
        if (!constantSize) {
            Writer entries;
            entries.u32(static_cast<std::uint32_t>(count));
            entries.u32(11);
            for (std::size_t i = start; i < start + count; ++i) {
                entries.u8(0);
                entries.u8(0);
                entries.u8(0x80);  // every frame is a random access point
                entries.u64(streamOffsets[i]);
            }
            segment.item(Tag::indexEntryArray, entries.bytes());
        }
        all.raw(segment.encode());
        start += count;
    } while (!constantSize && start < streamOffsets.size());
    return all.take();
}

// The header metadata of the file: preface, identification, content storage,
// both packages with their timecode and essence tracks, and the descriptor.
Bytes headerMetadata(const WrapRequest& request, const UL& container, std::int64_t duration,
                     const std::optional<CodestreamHeader>& codestream, std::uint32_t channelCount) {
    const bool picture = request.picture.has_value();
    const Rational rate = request.editRate;
    const UMID fileUMID = umidFor(request.assetUUID);
    const UMID materialUMID = umidFor(randomUUID());
    const Bytes now = timestampNow();
    const UL& dataDefinition = picture ? labels::pictureData : labels::soundData;
    std::vector<Bytes> sets;

    auto timecodeTrack = [&](std::vector<UUID>& tracks) {
        const UUID component = randomUUID(), sequence = randomUUID(), track = randomUUID();
        LocalSet tc(labels::timecodeComponent);
        tc.uuid(Tag::instanceUID, component);
        tc.ul(Tag::dataDefinition, labels::timecodeData);
        tc.u64(Tag::duration, static_cast<std::uint64_t>(duration));
        tc.u16(Tag::roundedTimecodeBase, static_cast<std::uint16_t>((rate.numerator + rate.denominator - 1) / rate.denominator));
        tc.u64(Tag::startTimecode, 0);
        tc.u8(Tag::dropFrame, 0);
        sets.push_back(tc.encode());
        LocalSet seq(labels::sequence);
        seq.uuid(Tag::instanceUID, sequence);
        seq.ul(Tag::dataDefinition, labels::timecodeData);
        seq.u64(Tag::duration, static_cast<std::uint64_t>(duration));
        seq.refs(Tag::structuralComponents, {component});
        sets.push_back(seq.encode());
        LocalSet t(labels::timelineTrack);
        t.uuid(Tag::instanceUID, track);
        t.u32(Tag::trackID, 1);
        t.u32(Tag::trackNumber, 0);
        t.item(Tag::trackName, utf16("Timecode"));
        t.uuid(Tag::sequence, sequence);
        t.rational(Tag::editRate, rate);
        t.u64(Tag::origin, 0);
        sets.push_back(t.encode());
        tracks.push_back(track);
    };
    auto essenceTrack = [&](std::vector<UUID>& tracks, std::uint32_t trackNumber, const UMID& source,
                            std::uint32_t sourceTrack) {
        const UUID clip = randomUUID(), sequence = randomUUID(), track = randomUUID();
        LocalSet sc(labels::sourceClip);
        sc.uuid(Tag::instanceUID, clip);
        sc.ul(Tag::dataDefinition, dataDefinition);
        sc.u64(Tag::duration, static_cast<std::uint64_t>(duration));
        sc.u64(Tag::startPosition, 0);
        sc.item(Tag::sourcePackageID, Bytes(reinterpret_cast<const char*>(source.data()), source.size()));
        sc.u32(Tag::sourceTrackID, sourceTrack);
        sets.push_back(sc.encode());
        LocalSet seq(labels::sequence);
        seq.uuid(Tag::instanceUID, sequence);
        seq.ul(Tag::dataDefinition, dataDefinition);
        seq.u64(Tag::duration, static_cast<std::uint64_t>(duration));
        seq.refs(Tag::structuralComponents, {clip});
        sets.push_back(seq.encode());
        LocalSet t(labels::timelineTrack);
        t.uuid(Tag::instanceUID, track);
        t.u32(Tag::trackID, 2);
        t.u32(Tag::trackNumber, trackNumber);
        t.item(Tag::trackName, utf16(picture ? "Picture" : "Sound"));
        t.uuid(Tag::sequence, sequence);
        t.rational(Tag::editRate, rate);
        t.u64(Tag::origin, 0);
        sets.push_back(t.encode());
        tracks.push_back(track);
    };

    // Descriptor (and the picture's sub-descriptor).
    const UUID descriptor = randomUUID();
    if (picture) {
        const UUID sub = randomUUID();
        LocalSet j2k(labels::j2kSubDescriptor);
        j2k.uuid(Tag::instanceUID, sub);
        j2k.u16(Tag::rsiz, codestream->rsiz);
        j2k.u32(Tag::xsiz, codestream->xsiz);
        j2k.u32(Tag::ysiz, codestream->ysiz);
        j2k.u32(Tag::xosiz, codestream->xosiz);
        j2k.u32(Tag::yosiz, codestream->yosiz);
        j2k.u32(Tag::xtsiz, codestream->xtsiz);
        j2k.u32(Tag::ytsiz, codestream->ytsiz);
        j2k.u32(Tag::xtosiz, codestream->xtosiz);
        j2k.u32(Tag::ytosiz, codestream->ytosiz);
        j2k.u16(Tag::csiz, codestream->csiz);
        Writer sizing;
        sizing.u32(codestream->csiz);
        sizing.u32(3);
        sizing.raw(codestream->componentSizing);
        j2k.item(Tag::pictureComponentSizing, sizing.bytes());
        j2k.item(Tag::codingStyleDefault, codestream->codingStyle);
        j2k.item(Tag::quantizationDefault, codestream->quantization);
        sets.push_back(j2k.encode());

        LocalSet rgba(labels::rgbaDescriptor);
        rgba.uuid(Tag::instanceUID, descriptor);
        rgba.refs(Tag::subDescriptors, {sub});
        rgba.u32(Tag::linkedTrackID, 2);
        rgba.rational(Tag::sampleRate, rate);
        rgba.u64(Tag::containerDuration, static_cast<std::uint64_t>(duration));
        rgba.ul(Tag::essenceContainer, container);
        rgba.u8(Tag::frameLayout, 0);
        rgba.u32(Tag::storedWidth, codestream->storedWidth());
        rgba.u32(Tag::storedHeight, codestream->storedHeight());
        rgba.rational(Tag::aspectRatio, {static_cast<std::int32_t>(codestream->storedWidth()),
                                         static_cast<std::int32_t>(codestream->storedHeight())});
        Writer lineMap;
        lineMap.u32(2);
        lineMap.u32(4);
        lineMap.u32(0);
        lineMap.u32(0);
        rgba.item(Tag::videoLineMap, lineMap.bytes());
        rgba.ul(Tag::pictureEssenceCoding, codestream->rsiz == 4 ? labels::j2kCoding4K : labels::j2kCoding2K);
        rgba.u32(Tag::componentMaxRef, 4095);
        rgba.u32(Tag::componentMinRef, 0);
        // X', Y' and Z' at 12 bits each.
        Bytes layout(16, '\0');
        layout[0] = static_cast<char>(0xd8);
        layout[1] = 12;
        layout[2] = static_cast<char>(0xd9);
        layout[3] = 12;
        layout[4] = static_cast<char>(0xda);
        layout[5] = 12;
        rgba.item(Tag::pixelLayout, layout);
        sets.push_back(rgba.encode());
    } else {
        // The labels say which channel is which, in the soundfield and beside it.
        std::vector<UUID> labelSets;
        if (request.sound->mcaConfiguration) {
            const MCALayout layout = mcaLayout(*request.sound->mcaConfiguration, channelCount);
            const UUID group = randomUUID(), groupLink = randomUUID();
            LocalSet sg(labels::soundfieldGroupLabelSubDescriptor);
            sg.uuid(Tag::instanceUID, group);
            sg.ul(Tag::mcaLabelDictionaryID, layout.dictionaryID);
            sg.uuid(Tag::mcaLinkID, groupLink);
            sg.item(Tag::mcaTagSymbol, utf16(layout.symbol));
            sg.item(Tag::mcaTagName, utf16(layout.name));
            if (!request.sound->mcaLanguage.empty())
                sg.item(Tag::rfc5646SpokenLanguage, request.sound->mcaLanguage);
            sets.push_back(sg.encode());
            labelSets.push_back(group);
            for (const MCALabel& label : layout.channels) {
                const UUID channel = randomUUID();
                LocalSet cl(labels::audioChannelLabelSubDescriptor);
                cl.uuid(Tag::instanceUID, channel);
                cl.ul(Tag::mcaLabelDictionaryID, label.dictionaryID);
                cl.uuid(Tag::mcaLinkID, randomUUID());
                cl.item(Tag::mcaTagSymbol, utf16("ch" + label.symbol));
                cl.item(Tag::mcaTagName, utf16(label.name));
                cl.u32(Tag::mcaChannelID, label.channel);
                if (label.inSoundfield) cl.uuid(Tag::soundfieldGroupLinkID, groupLink);
                sets.push_back(cl.encode());
                labelSets.push_back(channel);
            }
        }
        LocalSet wave(labels::waveDescriptor);
        wave.uuid(Tag::instanceUID, descriptor);
        if (!labelSets.empty()) wave.refs(Tag::subDescriptors, labelSets);
        wave.u32(Tag::linkedTrackID, 2);
        wave.rational(Tag::sampleRate, rate);
        wave.u64(Tag::containerDuration, static_cast<std::uint64_t>(duration));
        wave.ul(Tag::essenceContainer, container);
        wave.rational(Tag::audioSamplingRate, {48000, 1});
        wave.u8(Tag::locked, 1);
        wave.u8(Tag::audioRefLevel, 0);
        wave.u32(Tag::channelCount, channelCount);
        wave.u32(Tag::quantizationBits, 24);
        wave.u16(Tag::blockAlign, static_cast<std::uint16_t>(3 * channelCount));
        wave.u8(Tag::sequenceOffset, 0);
        wave.u32(Tag::avgBps, 48000u * 3u * channelCount);
        if (request.sound->channelAssignment) wave.ul(Tag::channelAssignment, *request.sound->channelAssignment);
        sets.push_back(wave.encode());
    }

    // File package: its material number is the asset's UUID.
    std::vector<UUID> fileTracks;
    timecodeTrack(fileTracks);
    essenceTrack(fileTracks, picture ? pictureTrackNumber : soundTrackNumber, UMID{}, 0);
    auto package = [&](const UL& key, const UMID& umid, std::string_view name, const std::vector<UUID>& tracks,
                       const std::optional<UUID>& describedBy) {
        const UUID instance = randomUUID();
        LocalSet set(key);
        set.uuid(Tag::instanceUID, instance);
        set.item(Tag::packageUID, Bytes(reinterpret_cast<const char*>(umid.data()), umid.size()));
        set.item(Tag::packageName, utf16(name));
        set.item(Tag::packageCreationDate, now);
        set.item(Tag::packageModifiedDate, now);
        set.refs(Tag::tracks, tracks);
        if (describedBy) set.uuid(Tag::descriptor, *describedBy);
        sets.push_back(set.encode());
        return instance;
    };
    const UUID filePackage = package(labels::sourcePackage, fileUMID, "File Package", fileTracks, descriptor);

    std::vector<UUID> materialTracks;
    timecodeTrack(materialTracks);
    essenceTrack(materialTracks, 0, fileUMID, 2);
    const UUID material = package(labels::materialPackage, materialUMID,
                                  picture ? "Picture Track File" : "Sound Track File", materialTracks, std::nullopt);

    const UUID essenceData = randomUUID();
    LocalSet ecd(labels::essenceContainerData);
    ecd.uuid(Tag::instanceUID, essenceData);
    ecd.item(Tag::linkedPackageUID, Bytes(reinterpret_cast<const char*>(fileUMID.data()), fileUMID.size()));
    ecd.u32(Tag::indexSID, indexSID);
    ecd.u32(Tag::bodySID, bodySID);
    sets.push_back(ecd.encode());

    const UUID storage = randomUUID();
    LocalSet cs(labels::contentStorage);
    cs.uuid(Tag::instanceUID, storage);
    cs.refs(Tag::packages, {material, filePackage});
    cs.refs(Tag::essenceContainerDataSets, {essenceData});
    sets.push_back(cs.encode());

    const UUID generation = randomUUID(), identification = randomUUID();
    static constexpr UUID productUID = {0x8c, 0x3e, 0x1a, 0x52, 0x5d, 0x27, 0x4b, 0x0e,
                                        0x9a, 0x61, 0x0f, 0x74, 0x2c, 0xd3, 0x95, 0xe8};
    LocalSet id(labels::identification);
    id.uuid(Tag::instanceUID, identification);
    id.uuid(Tag::thisGenerationUID, generation);
    id.item(Tag::companyName, utf16("Tarvello"));
    id.item(Tag::productName, utf16("asdcp-wrap"));
    id.item(Tag::versionString, utf16(request.productVersion));
    id.uuid(Tag::productUID, productUID);
    id.item(Tag::modificationDate, now);
    sets.push_back(id.encode());

    LocalSet preface(labels::preface);
    preface.uuid(Tag::instanceUID, randomUUID());
    preface.item(Tag::lastModifiedDate, now);
    preface.u16(Tag::version, 0x0103);
    preface.refs(Tag::identifications, {identification});
    preface.uuid(Tag::contentStorageRef, storage);
    preface.ul(Tag::operationalPattern, labels::opAtom);
    preface.item(Tag::essenceContainers, essenceContainerBatch(container));
    Writer schemes;
    schemes.u32(0);
    schemes.u32(16);
    preface.item(Tag::dmSchemes, schemes.bytes());

    Writer out;
    out.raw(primerPack());
    out.raw(preface.encode());
    for (const Bytes& set : sets) out.raw(set);
    return out.take();
}

// Buffered output with a clear text for every failure.
class TrackFileOutput {
public:
    // Written at `path`, named `shown` in messages (the hidden name means nothing to a user).
    TrackFileOutput(const fs::path& path, const fs::path& shown) : path_(shown) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) throw Failure("cannot create " + shown.string() + ": " + std::strerror(errno));
        buffer_.reserve(bufferBytes);
    }
    ~TrackFileOutput() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(std::string_view data) {
        if (buffer_.size() + data.size() > bufferBytes) flush();
        if (data.size() >= bufferBytes) {
            writeAll(data);
            return;
        }
        buffer_.append(data);
    }
    void finish() {
        flush();
        if (::fsync(fd_) != 0) fail();
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail();
    }
    std::uint64_t written() const { return written_ + buffer_.size(); }

private:
    static constexpr std::size_t bufferBytes = 4u << 20;
    void flush() {
        writeAll(buffer_);
        buffer_.clear();
    }
    void writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            data.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
        }
    }
    [[noreturn]] void fail() { throw Failure("write to " + path_.string() + " failed: " + std::strerror(errno)); }

    fs::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

Bytes readWhole(const fs::path& path, std::uint64_t expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
    Bytes data(expected, '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(expected)) || in.peek() != std::char_traits<char>::eof())
        throw Failure(path.string() + " changed while it was being wrapped");
    return data;
}

}  // namespace

fs::path partialNameFor(const fs::path& output, std::string_view token) {
    return output.parent_path() / ("." + output.filename().string() + "." + std::string(token) + ".partial");
}

void wrapTrackFile(const WrapRequest& request) {
    const bool picture = request.picture.has_value();
    if (picture == request.sound.has_value()) throw Failure("a track file holds either pictures or sound");
    if (request.editRate.numerator <= 0 || request.editRate.denominator <= 0) throw Failure("invalid edit rate");
    const UL& container = picture ? labels::j2kContainer : labels::waveContainer;
    const UL& elementKey = picture ? labels::j2kElement : labels::waveElement;

    // Plan: every element's size, so that every partition's place is known before writing.
    std::vector<std::uint64_t> payloads;
    std::optional<CodestreamHeader> first;
    std::vector<WaveChannel> channels;
    std::uint64_t samplesPerUnit = 0;
    std::int64_t duration = 0;
    if (picture) {
        if (request.picture->codestreams.empty()) throw Failure("no JPEG 2000 codestreams to wrap");
        for (const fs::path& frame : request.picture->codestreams) {
            std::error_code error;
            const std::uint64_t size = fs::file_size(frame, error);
            if (error) throw Failure("cannot open " + frame.string() + ": " + error.message());
            if (size == 0 || size > (1u << 30)) throw Failure(frame.string() + ": implausible codestream size");
            payloads.push_back(size);
        }
        duration = static_cast<std::int64_t>(payloads.size());
    } else {
        if (request.sound->channels.empty()) throw Failure("no channel files to wrap");
        if (request.editRate.denominator != 1 || 48000 % request.editRate.numerator != 0)
            throw Failure("edit rate " + std::to_string(request.editRate.numerator) + "/" +
                          std::to_string(request.editRate.denominator) + " does not divide 48000 samples");
        samplesPerUnit = 48000u / static_cast<std::uint32_t>(request.editRate.numerator);
        for (const fs::path& path : request.sound->channels) {
            WaveChannel wave = readWaveChannel(path);
            if (wave.channels != 1 || wave.bits != 24 || wave.sampleRate != 48000)
                throw Failure(path.string() + ": a channel file must be mono 24-bit PCM at 48000 Hz, not " +
                              std::to_string(wave.channels) + " channel(s) of " + std::to_string(wave.bits) +
                              " bits at " + std::to_string(wave.sampleRate) + " Hz");
            if (!channels.empty() && wave.frames() != channels.front().frames())
                throw Failure(path.string() + ": channel files differ in length");
            channels.push_back(std::move(wave));
        }
        const std::uint64_t frames = channels.front().frames();
        if (frames == 0) throw Failure("the channel files hold no samples");
        duration = static_cast<std::int64_t>((frames + samplesPerUnit - 1) / samplesPerUnit);
        payloads.assign(static_cast<std::size_t>(duration), samplesPerUnit * 3 * channels.size());
    }

    std::vector<std::uint64_t> streamOffsets;
    std::uint64_t essenceBytes = 0;
    for (std::uint64_t payload : payloads) {
        streamOffsets.push_back(essenceBytes);
        essenceBytes += elementSize(payload);
    }

    // The first codestream fixes the descriptor; every later one must match it.
    Bytes firstFrame;
    if (picture) {
        firstFrame = readWhole(request.picture->codestreams.front(), payloads.front());
        first = parseCodestreamHeader(firstFrame);
    }
    const Bytes metadata =
        headerMetadata(request, container, duration, first, static_cast<std::uint32_t>(channels.size()));
    const Bytes index = indexSegments(request.editRate, streamOffsets, picture ? 0 : elementSize(payloads.front()),
                                      duration);
    const std::uint64_t packSize = partitionPack(2, 0, 0, 0, 0, 0, 0, 0, container).size();
    const std::uint64_t body = packSize + metadata.size();
    const std::uint64_t footer = body + packSize + essenceBytes;

    const fs::path partial = partialNameFor(request.output, request.partialToken);
    TrackFileOutput out(partial, request.output);
    try {
        out.write(partitionPack(2, 0, 0, footer, metadata.size(), 0, 0, 0, container));
        out.write(metadata);
        out.write(partitionPack(3, body, 0, footer, 0, 0, 0, bodySID, container));
        Writer elementHeader;
        if (picture) {
            for (std::size_t i = 0; i < payloads.size(); ++i) {
                const Bytes frame = i == 0 ? std::move(firstFrame) : readWhole(request.picture->codestreams[i], payloads[i]);
                const CodestreamHeader header = parseCodestreamHeader(frame);
                if (header.rsiz != first->rsiz || header.storedWidth() != first->storedWidth() ||
                    header.storedHeight() != first->storedHeight() || header.csiz != first->csiz)
                    throw Failure(request.picture->codestreams[i].string() +
                                  ": profile or raster differs from the first codestream");
                Writer key;
                key.raw(elementKey);
                writeLength(key, frame.size());
                out.write(key.bytes());
                out.write(frame);
            }
        } else {
            std::vector<std::unique_ptr<std::ifstream>> inputs;
            for (const WaveChannel& wave : channels) {
                auto in = std::make_unique<std::ifstream>(wave.path, std::ios::binary);
                if (!*in) throw Failure("cannot open " + wave.path.string() + ": " + std::strerror(errno));
                in->seekg(static_cast<std::streamoff>(wave.dataOffset));
                inputs.push_back(std::move(in));
            }
            const std::uint64_t frames = channels.front().frames();
            const std::size_t count = channels.size();
            Bytes unit(payloads.front(), '\0');
            Bytes channelSamples(samplesPerUnit * 3, '\0');
            for (std::int64_t u = 0; u < duration; ++u) {
                const std::uint64_t begin = static_cast<std::uint64_t>(u) * samplesPerUnit;
                const std::uint64_t present = std::min<std::uint64_t>(samplesPerUnit, frames - begin);
                std::fill(unit.begin(), unit.end(), '\0');  // the last unit is filled up with silence
                for (std::size_t c = 0; c < count; ++c) {
                    if (!inputs[c]->read(channelSamples.data(), static_cast<std::streamsize>(present * 3)))
                        throw Failure(channels[c].path.string() + " changed while it was being wrapped");
                    for (std::uint64_t s = 0; s < present; ++s)
                        std::memcpy(&unit[(s * count + c) * 3], &channelSamples[s * 3], 3);
                }
                Writer key;
                key.raw(elementKey);
                writeLength(key, unit.size());
                out.write(key.bytes());
                out.write(unit);
            }
        }
        out.write(partitionPack(4, footer, body, footer, 0, index.size(), indexSID, 0, container));
        out.write(index);
        out.write(randomIndexPack({{0, 0}, {bodySID, body}, {0, footer}}));
        out.finish();
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
    // Into place only when nothing is there: an existing file is never replaced.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, request.output.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        throw Failure("cannot move the track file to " + request.output.string() + ": " + std::strerror(error));
    }
}

}  // namespace tarvello::mxf
