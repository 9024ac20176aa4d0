#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "OutsideTools/AAFStore/AAFModel.h"

// What only writing needs of the object model: the properties of the header,
// the identification and the dictionaries, and where each weak reference points.
namespace tarvello::AAFWriterModel {

// The compound file's own class id in an AAF file of 4096-byte sectors (one
// of 512-byte sectors carries AAFModel::fileSignature).
inline const AAFAUID fileSignature4K = aafAUID("0d010201-0200-0000-060e-2b3403020101");

// The root storage's class: an AAF file's own.
inline const AAFAUID rootClass = aafAUID("b3b398a5-1c90-11d4-8053-080036210804");

// The meta-dictionary's own classes.
inline const AAFAUID metaDictionaryClass = aafAUID("0d010101-0225-0000-060e-2b3402060101");
inline const AAFAUID classDefinitionClass = aafAUID("0d010101-0201-0000-060e-2b3402060101");
inline const AAFAUID propertyDefinitionClass = aafAUID("0d010101-0202-0000-060e-2b3402060101");

namespace Class {
inline constexpr std::uint8_t dataDefinition = 0x1B, operationDefinition = 0x1C, parameterDefinition = 0x1D,
                              codecDefinition = 0x1F, containerDefinition = 0x20, interpolationDefinition = 0x21;
}  // namespace Class

namespace Pid {
inline constexpr std::uint16_t metaName = 0x0006, metaDescription = 0x0007, metaProperties = 0x0009,
                               metaTypeDefinitions = 0x0004, propertyType = 0x000B;
inline constexpr std::uint16_t headerByteOrder = 0x3B01, headerLastModified = 0x3B02, headerDictionary = 0x3B04,
                               headerVersion = 0x3B05, headerObjectModelVersion = 0x3B07;
inline constexpr std::uint16_t identificationCompanyName = 0x3C01, identificationProductVersion = 0x3C03,
                               identificationProductVersionString = 0x3C04, identificationProductID = 0x3C05,
                               identificationDate = 0x3C06, identificationToolkitVersion = 0x3C07,
                               identificationPlatform = 0x3C08, identificationGenerationAUID = 0x3C09;
inline constexpr std::uint16_t mobLastModified = 0x4404, mobCreationTime = 0x4405;
inline constexpr std::uint16_t definitionName = 0x1B02, definitionDescription = 0x1B03;
inline constexpr std::uint16_t operationDataDefinition = 0x1E01, operationIsTimeWarp = 0x1E02,
                               operationCategory = 0x1E06, operationNumberInputs = 0x1E07, operationBypass = 0x1E08,
                               operationParametersDefined = 0x1E09;
inline constexpr std::uint16_t parameterType = 0x1F01;
inline constexpr std::uint16_t codecFileDescriptorClass = 0x2301, codecDataDefinitions = 0x2302;
inline constexpr std::uint16_t containerEssenceIsIdentified = 0x2401;
inline constexpr std::uint16_t dictionaryOperations = 0x2603, dictionaryParameters = 0x2604, dictionaryData = 0x2605,
                               dictionaryCodecs = 0x2607, dictionaryContainers = 0x2608,
                               dictionaryInterpolations = 0x2609;
inline constexpr std::uint16_t fileContainerFormat = 0x3004, fileCodecDefinition = 0x3005;
inline constexpr std::uint16_t selectorSelected = 0x0F01, selectorAlternates = 0x0F02;
inline constexpr std::uint16_t sourceFadeInType = 0x1203, sourceFadeOutType = 0x1205;
// Properties the picture editors add to the model, with local ids of this
// writer's own (their definitions name them): a component's attributes (a
// muted clip's flag) and a marker's name and colour.
inline constexpr std::uint16_t componentAttributeList = 0xFFFF, commentMarkerUser = 0xFFFE, commentMarkerColor = 0xFFFD;
}  // namespace Pid

// Where weak references point: the path of property ids from the root.
namespace Target {
inline const std::vector<std::uint16_t> classes{0x0001, AAFModel::Pid::metaClassDefinitions};
inline const std::vector<std::uint16_t> types{0x0001, Pid::metaTypeDefinitions};
inline const std::vector<std::uint16_t> operations{0x0002, Pid::headerDictionary, Pid::dictionaryOperations};
inline const std::vector<std::uint16_t> parameters{0x0002, Pid::headerDictionary, Pid::dictionaryParameters};
inline const std::vector<std::uint16_t> data{0x0002, Pid::headerDictionary, Pid::dictionaryData};
inline const std::vector<std::uint16_t> codecs{0x0002, Pid::headerDictionary, Pid::dictionaryCodecs};
inline const std::vector<std::uint16_t> containers{0x0002, Pid::headerDictionary, Pid::dictionaryContainers};
inline const std::vector<std::uint16_t> interpolations{0x0002, Pid::headerDictionary, Pid::dictionaryInterpolations};
}  // namespace Target

// The collection a referring property always points into; none for a property
// that is no weak reference.
inline std::optional<std::vector<std::uint16_t>> targetOf(std::uint16_t pid) {
    switch (pid) {
    case AAFModel::Pid::metaParentClass: return Target::classes;
    case Pid::parameterType: return Target::types;
    case AAFModel::Pid::componentDataDefinition:
    case Pid::operationDataDefinition: return Target::data;
    case AAFModel::Pid::operationDefinition: return Target::operations;
    case AAFModel::Pid::parameterDefinition:
    case Pid::operationParametersDefined: return Target::parameters;
    case AAFModel::Pid::varyingInterpolation: return Target::interpolations;
    case Pid::fileContainerFormat: return Target::containers;
    case Pid::fileCodecDefinition: return Target::codecs;
    default: return std::nullopt;
    }
}

// Definitions the writer adds to the dictionary beyond those of AAFModel.
namespace Definition {
inline const AAFAUID descriptiveMetadata = aafAUID("01030201-1000-0000-060e-2b3404010101");
inline const AAFAUID containerAAF = aafAUID("4313b571-d8ba-11d2-809b-006008143e6f");
inline const AAFAUID containerExternal = aafAUID("4313b572-d8ba-11d2-809b-006008143e6f");
// The effect the editors combine a clip's channels with, known by its name.
inline const AAFAUID audioChannelCombiner = aafAUID("6b46dd7a-132d-4856-ab21-8b751d8462ec");
inline const AAFAUID usageTopLevel = aafAUID("0d010102-0101-0700-060e-2b3404010101");
inline const AAFAUID audioEffectCategory = aafAUID("0d010102-0101-0100-060e-2b3404010101");
inline const AAFAUID int32Type = aafAUID("01010700-0000-0000-060e-2b3401040101");
}  // namespace Definition

}  // namespace tarvello::AAFWriterModel
