#pragma once

#include <cstdint>

#include "OutsideTools/AAFStore/AAFObjectStore.h"

// The part of the AAF object model that the tools read and write: class ids,
// property ids and the definitions that tell sound from picture and gain from pan.
namespace tarvello::AAFModel {

// The longest component the tools read or write, in edit units.
inline constexpr std::int64_t componentLengthLimit = std::int64_t{1} << 52;

// {0d010101-0101-NN00-060e-2b3402060101}, as the directory keeps it.
constexpr AAFAUID classID(std::uint8_t number) {
    return {0x01, 0x01, 0x01, 0x0d, 0x01, 0x01, 0x00, number, 0x06, 0x0e, 0x2b, 0x34, 0x02, 0x06, 0x01, 0x01};
}

namespace Class {
inline constexpr std::uint8_t essenceGroup = 0x05, commentMarker = 0x08, filler = 0x09, operationGroup = 0x0A,
                              nestedScope = 0x0B, scopeReference = 0x0D, selector = 0x0E, sequence = 0x0F,
                              sourceClip = 0x11, timecode = 0x14, transition = 0x17, contentStorage = 0x18,
                              controlPoint = 0x19, dictionary = 0x22, essenceData = 0x23, fileDescriptor = 0x25,
                              aifcDescriptor = 0x26, wavDescriptor = 0x2C, tapeDescriptor = 0x2E, header = 0x2F,
                              identification = 0x30, networkLocator = 0x32, textLocator = 0x33,
                              compositionMob = 0x35, masterMob = 0x36, sourceMob = 0x37, eventMobSlot = 0x39,
                              timelineMobSlot = 0x3B, constantValue = 0x3D, varyingValue = 0x3E, taggedValue = 0x3F,
                              descriptiveMarker = 0x41, soundDescriptor = 0x42, multipleDescriptor = 0x44,
                              pcmDescriptor = 0x48;
// The MXF descriptor of MPEG audio, a sound descriptor that files do not always define.
inline constexpr std::uint8_t mpegAudioDescriptor = 0x5E;
// Classes told by their own number only, never by an ancestor's.
inline constexpr std::uint8_t pulldown = 0x0C, importDescriptor = 0x4A;
// Every class above but the last: what the reader tells objects by. An object of
// any other class is what its nearest ancestor among these is (files define
// every class they use in their meta-dictionary), so a class named above is
// listed here too.
inline constexpr std::uint8_t modelled[] = {
    essenceGroup,   commentMarker,     filler,          operationGroup,  nestedScope,    scopeReference, selector,
    sequence,       sourceClip,        timecode,        transition,      contentStorage, controlPoint,   dictionary,
    essenceData,    fileDescriptor,    aifcDescriptor,  wavDescriptor,   tapeDescriptor, header,         identification,
    networkLocator, textLocator,       compositionMob,  masterMob,       sourceMob,      eventMobSlot,   timelineMobSlot,
    constantValue,  varyingValue,      taggedValue,     descriptiveMarker, soundDescriptor, multipleDescriptor,
    pcmDescriptor};
}  // namespace Class

namespace Pid {
inline constexpr std::uint16_t metaClassDefinitions = 0x0003, metaIdentification = 0x0005, metaName = 0x0006,
                               metaParentClass = 0x0008, metaProperties = 0x0009, metaLocalIdentification = 0x000D;
inline constexpr std::uint16_t componentDataDefinition = 0x0201, componentLength = 0x0202,
                               componentUserComments = 0x0204;
inline constexpr std::uint16_t eventPosition = 0x0601, eventComment = 0x0602;
inline constexpr std::uint16_t operationDefinition = 0x0B01, operationInputs = 0x0B02, operationParameters = 0x0B03;
inline constexpr std::uint16_t sequenceComponents = 0x1001;
inline constexpr std::uint16_t nestedScopeSlots = 0x0C01;
inline constexpr std::uint16_t pulldownInputSegment = 0x0D01, pulldownKind = 0x0D02, pulldownDirection = 0x0D03;
inline constexpr std::uint16_t scopeRelativeScope = 0x0E01, scopeRelativeSlot = 0x0E02;
inline constexpr std::uint16_t selectorSelected = 0x0F01, selectorAlternates = 0x0F02;
inline constexpr std::uint16_t essenceGroupChoices = 0x0501;
inline constexpr std::uint16_t sourceID = 0x1101, sourceMobSlotID = 0x1102, channelIDs = 0x1103,
                               monoSourceSlotIDs = 0x1104;
inline constexpr std::uint16_t startTime = 0x1201, fadeInLength = 0x1202, fadeInType = 0x1203, fadeOutLength = 0x1204,
                               fadeOutType = 0x1205;
inline constexpr std::uint16_t timecodeStart = 0x1501, timecodeFPS = 0x1502, timecodeDrop = 0x1503;
inline constexpr std::uint16_t transitionOperation = 0x1801, transitionCutPoint = 0x1802;
inline constexpr std::uint16_t contentMobs = 0x1901, contentEssenceData = 0x1902;
inline constexpr std::uint16_t controlPointValue = 0x1A02, controlPointTime = 0x1A03;
inline constexpr std::uint16_t essenceDataMobID = 0x2701, essenceDataData = 0x2702;
inline constexpr std::uint16_t descriptorLocator = 0x2F01;
inline constexpr std::uint16_t fileSampleRate = 0x3001, fileLength = 0x3002, fileLinkedSlotID = 0x3006;
inline constexpr std::uint16_t multipleFileDescriptors = 0x3F01;
inline constexpr std::uint16_t aifcSummary = 0x3101, wavSummary = 0x3801;
inline constexpr std::uint16_t headerContent = 0x3B03, headerDictionary = 0x3B04, headerIdentifications = 0x3B06;
inline constexpr std::uint16_t dictionaryOperationDefinitions = 0x2603, dictionaryParameterDefinitions = 0x2604,
                               dictionaryInterpolationDefinitions = 0x2609;
inline constexpr std::uint16_t operationDefinitionIsTimeWarp = 0x1E02;
inline constexpr std::uint16_t identificationCompanyName = 0x3C01, identificationProductName = 0x3C02;
inline constexpr std::uint16_t soundQuantizationBits = 0x3D01, soundSamplingRate = 0x3D03, soundChannels = 0x3D07,
                               soundChannelAssignment = 0x3D32;
inline constexpr std::uint16_t locatorURL = 0x4001, textLocatorName = 0x4101;
inline constexpr std::uint16_t mobID = 0x4401, mobName = 0x4402, mobSlots = 0x4403, mobUserComments = 0x4406,
                               mobUsageCode = 0x4408;
inline constexpr std::uint16_t sourceMobDescriptor = 0x4701;
inline constexpr std::uint16_t slotID = 0x4801, slotName = 0x4802, slotSegment = 0x4803, slotPhysicalTrack = 0x4804;
inline constexpr std::uint16_t eventSlotEditRate = 0x4901;
inline constexpr std::uint16_t timelineSlotEditRate = 0x4B01, timelineSlotOrigin = 0x4B02;
inline constexpr std::uint16_t parameterDefinition = 0x4C01, constantValue = 0x4D01;
inline constexpr std::uint16_t varyingInterpolation = 0x4E01, varyingPoints = 0x4E02;
inline constexpr std::uint16_t taggedName = 0x5001, taggedValue = 0x5003;
inline constexpr std::uint16_t definitionIdentification = 0x1B01, definitionName = 0x1B02;
}  // namespace Pid

namespace Definition {
// DataDefinitions: the SMPTE labels and the older ids that files from before them still carry.
inline const AAFAUID sound = aafAUID("01030202-0200-0000-060e-2b3404010101");
inline const AAFAUID picture = aafAUID("01030202-0100-0000-060e-2b3404010101");
inline const AAFAUID timecode = aafAUID("01030201-0100-0000-060e-2b3404010101");
inline const AAFAUID legacySound = aafAUID("78e1ebe1-6cef-11d2-807d-006008143e6f");
inline const AAFAUID legacyPicture = aafAUID("6f3c8ce1-6cef-11d2-807d-006008143e6f");
inline const AAFAUID legacyTimecode = aafAUID("7f275e81-77e5-11d2-807f-006008143e6f");
// OperationDefinitions and ParameterDefinitions of the effects protocol.
inline const AAFAUID monoAudioGain = aafAUID("9d2ea894-0968-11d3-8a38-0050040ef7d2");
inline const AAFAUID monoAudioPan = aafAUID("9d2ea893-0968-11d3-8a38-0050040ef7d2");
inline const AAFAUID stereoAudioGain = aafAUID("9d2ea895-0968-11d3-8a38-0050040ef7d2");
inline const AAFAUID monoAudioDissolve = aafAUID("0c3bea41-fc05-11d2-8a29-0050040ef7d2");
inline const AAFAUID videoSpeedControl = aafAUID("9d2ea890-0968-11d3-8a38-0050040ef7d2");
inline const AAFAUID level = aafAUID("e4962320-2267-11d3-8a4c-0050040ef7d2");
inline const AAFAUID amplitude = aafAUID("e4962321-2267-11d3-8a4c-0050040ef7d2");
inline const AAFAUID pan = aafAUID("e4962322-2267-11d3-8a4c-0050040ef7d2");
inline const AAFAUID speedRatio = aafAUID("72559a80-24d7-11d3-8a50-0050040ef7d2");
inline const AAFAUID constantInterpolation = aafAUID("5b6c85a5-0ede-11d3-80a9-006008143e6f");
inline const AAFAUID linearInterpolation = aafAUID("5b6c85a4-0ede-11d3-80a9-006008143e6f");
inline const AAFAUID powerInterpolation = aafAUID("c09153f7-bd18-4e5a-ad09-cbdd654fa001");
inline const AAFAUID logInterpolation = aafAUID("15829ec3-1f24-458a-960d-c65bb23c2aa1");
inline const AAFAUID bSplineInterpolation = aafAUID("5b6c85a6-0ede-11d3-80a9-006008143e6f");
inline const AAFAUID rationalType = aafAUID("03010100-0000-0000-060e-2b3401040101");
inline const AAFAUID stringType = aafAUID("01100200-0000-0000-060e-2b3401040101");
// Mob usage: a clip an effect is applied to in all its uses.
inline const AAFAUID usageAdjustedClip = aafAUID("0d010102-0101-0600-060e-2b3404010101");
// Mob usage: a part of a clip kept in a bin, played as a clip of its own.
inline const AAFAUID usageSubClip = aafAUID("0d010102-0101-0500-060e-2b3404010101");
}  // namespace Definition

// Private tagged values of our own exports: what only an export carries (the
// timeline events a clip stands for, channel roles, the track name's origin)
// and the exact shapes of fades, automation and markers, as JSON text.
namespace Private {
inline constexpr const char* clip = "TarvelloExportClip";      // on a source clip
inline constexpr const char* tracks = "TarvelloExportTracks";  // on the composition
inline constexpr const char* markers = "TarvelloExportMarkers";
}  // namespace Private

// AAF's own signature in the header's class-id field ("AAFB\r\0OM" and a SMPTE label prefix).
inline const AAFAUID fileSignature = aafAUID("42464141-000d-4d4f-060e-2b34010101ff");

}  // namespace tarvello::AAFModel
