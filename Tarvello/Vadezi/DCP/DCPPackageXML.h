#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

namespace tarvello {

// Lower-case UUID texts (no prefix) of the two track files the wrapper wrote.
struct DCPTrackAssets {
    std::string picture;
    std::string sound;
};

// Writes the composition playlist, packing list, asset map and volume index
// into a package folder that already holds "picture.mxf" and "sound.mxf".
// Throws the first error met.
void writeDCPPackageXML(const DCPAuthoringPlan& plan, const DCPTrackAssets& assets,
                        const std::filesystem::path& folder);

// The sound's channels as the composition names them ("51/L,R,C,LFE,Ls,Rs");
// the sound track file's channel labels are made from the same text.
std::string_view dcpMainSoundConfiguration(VadeziLayout layout);

// Base64 of the file's SHA-1, read in 1 MiB pieces; throws when it cannot be read.
std::string sha1Base64(const std::filesystem::path& file);
// The file's size; 0 when it cannot be read.
std::int64_t packageFileSize(const std::filesystem::path& file);
// Deletes every entry of the folder that is not a package file; throws the first failure.
void removeForeignFiles(const std::filesystem::path& folder);
bool isDCPPackageFileName(std::string_view name);

// A fresh random UUID in lower-case canonical text, as package identifiers use it.
std::string dcpLowerCaseUUID();

// Issue date in UTC, "yyyy-MM-ddTHH:mm:ss+00:00".
std::string dcpIssueDate();
// Only the characters XML 1.0 allows (invalid UTF-8 is dropped too).
std::string xmlCharactersOnly(std::string_view text);
// "&", "<" and ">" escaped; quotes left.
std::string dcpXMLEscaped(std::string_view text);
// Active width (or height) the documents declare: the largest area centred in the
// container that holds the picture.
std::int64_t dcpActiveExtent(std::int64_t container, std::int64_t offset, std::int64_t active);
std::string pklAssetXML(std::string_view id, std::string_view hash, std::int64_t size, std::string_view type);
std::string assetMapAssetXML(std::string_view id, std::string_view file, std::int64_t length, bool isPackingList);

inline constexpr std::string_view dcpCPLNamespace = "http://www.smpte-ra.org/schemas/429-7/2006/CPL";
inline constexpr std::string_view dcpPKLNamespace = "http://www.smpte-ra.org/schemas/429-8/2007/PKL";
inline constexpr std::string_view dcpAssetMapNamespace = "http://www.smpte-ra.org/schemas/429-9/2007/AM";
inline constexpr std::string_view dcpMetadataNamespace = "http://www.smpte-ra.org/schemas/429-16/2014/CPL-Metadata";

}  // namespace tarvello
