#pragma once

// The local tags of the header metadata and index table properties this
// library writes and reads, their labels for the primer, and a builder for one
// local set (two-byte tags and lengths).

#include <initializer_list>

#include "MXFStore.h"

namespace tarvello::mxf {

enum class Tag : std::uint16_t {
    instanceUID = 0x3c0a,
    // Preface
    lastModifiedDate = 0x3b02,
    version = 0x3b05,
    contentStorageRef = 0x3b03,
    identifications = 0x3b06,
    operationalPattern = 0x3b09,
    essenceContainers = 0x3b0a,
    dmSchemes = 0x3b0b,
    // Identification
    thisGenerationUID = 0x3c09,
    companyName = 0x3c01,
    productName = 0x3c02,
    versionString = 0x3c04,
    productUID = 0x3c05,
    modificationDate = 0x3c06,
    // Content storage, essence container data
    packages = 0x1901,
    essenceContainerDataSets = 0x1902,
    linkedPackageUID = 0x2701,
    indexSID = 0x3f06,
    bodySID = 0x3f07,
    // Packages
    packageUID = 0x4401,
    packageName = 0x4402,
    packageCreationDate = 0x4405,
    packageModifiedDate = 0x4404,
    tracks = 0x4403,
    descriptor = 0x4701,
    // Tracks and components
    trackID = 0x4801,
    trackNumber = 0x4804,
    trackName = 0x4802,
    sequence = 0x4803,
    editRate = 0x4b01,
    origin = 0x4b02,
    dataDefinition = 0x0201,
    duration = 0x0202,
    structuralComponents = 0x1001,
    startPosition = 0x1201,
    sourcePackageID = 0x1101,
    sourceTrackID = 0x1102,
    roundedTimecodeBase = 0x1502,
    startTimecode = 0x1501,
    dropFrame = 0x1503,
    // Descriptors
    linkedTrackID = 0x3006,
    sampleRate = 0x3001,
    containerDuration = 0x3002,
    essenceContainer = 0x3004,
    frameLayout = 0x320c,
    storedWidth = 0x3203,
    storedHeight = 0x3202,
    aspectRatio = 0x320e,
    videoLineMap = 0x320d,
    pictureEssenceCoding = 0x3201,
    componentMaxRef = 0x3406,
    componentMinRef = 0x3407,
    pixelLayout = 0x3401,
    audioSamplingRate = 0x3d03,
    locked = 0x3d02,
    audioRefLevel = 0x3d04,
    channelCount = 0x3d07,
    quantizationBits = 0x3d01,
    blockAlign = 0x3d0a,
    sequenceOffset = 0x3d0b,
    avgBps = 0x3d09,
    channelAssignment = 0x3d32,
    // Dynamic tags, resolved through the primer.
    subDescriptors = 0xff01,
    rsiz = 0xff02,
    xsiz = 0xff03,
    ysiz = 0xff04,
    xosiz = 0xff05,
    yosiz = 0xff06,
    xtsiz = 0xff07,
    ytsiz = 0xff08,
    xtosiz = 0xff09,
    ytosiz = 0xff0a,
    csiz = 0xff0b,
    pictureComponentSizing = 0xff0c,
    codingStyleDefault = 0xff0d,
    quantizationDefault = 0xff0e,
    mcaLabelDictionaryID = 0xff10,
    mcaTagSymbol = 0xff11,
    mcaTagName = 0xff12,
    mcaLinkID = 0xff13,
    mcaChannelID = 0xff14,
    soundfieldGroupLinkID = 0xff15,
    rfc5646SpokenLanguage = 0xff16,
    // Index table segment
    indexEditRate = 0x3f0b,
    indexStartPosition = 0x3f0c,
    indexDuration = 0x3f0d,
    editUnitByteCount = 0x3f05,
    sliceCount = 0x3f08,
    posTableCount = 0x3f0e,
    deltaEntryArray = 0x3f09,
    indexEntryArray = 0x3f0a,
};

struct TagLabel {
    Tag tag;
    UL label;
};
// Every tag above with the label of its property.
const std::vector<TagLabel>& tagLabels();

// The primer pack of the header metadata.
Bytes primerPack();

class LocalSet {
public:
    explicit LocalSet(const UL& key) : key_(key) {}
    void item(Tag tag, std::string_view value);
    void u8(Tag tag, std::uint8_t v);
    void u16(Tag tag, std::uint16_t v);
    void u32(Tag tag, std::uint32_t v);
    void u64(Tag tag, std::uint64_t v);
    void rational(Tag tag, Rational r);
    void uuid(Tag tag, const UUID& v);
    void ul(Tag tag, const UL& v);
    // A batch of strong references.
    void refs(Tag tag, std::initializer_list<UUID> references) { refs(tag, std::vector<UUID>(references)); }
    void refs(Tag tag, const std::vector<UUID>& references);
    Bytes encode() const;

private:
    UL key_;
    Writer body_;
};

}  // namespace tarvello::mxf
