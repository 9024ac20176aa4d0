#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Crypto/Base64.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

std::string urn(std::string_view uuid) { return "urn:uuid:" + std::string(uuid); }

// One element holding text, on one line.
std::string textLine(int indent, std::string_view name, std::string_view text) {
    std::string line(std::size_t(indent), ' ');
    line += "<" + std::string(name) + ">" + std::string(text) + "</" + std::string(name) + ">\n";
    return line;
}

std::string tagLine(int indent, std::string_view tag) {
    return std::string(std::size_t(indent), ' ') + std::string(tag) + "\n";
}

std::string_view contentKindText(DCPContentKind kind) {
    switch (kind) {
    case DCPContentKind::advertisement: return "advertisement";
    case DCPContentKind::trailer: return "trailer";
    case DCPContentKind::short_: return "short";
    }
    return "advertisement";
}

}  // namespace

std::string_view dcpMainSoundConfiguration(VadeziLayout layout) {
    return layout == VadeziLayout::sevenOne ? "71/L,R,C,LFE,Lss,Rss,HI,VIN,-,-,Lrs,Rrs" : "51/L,R,C,LFE,Ls,Rs";
}

namespace {

// Writes through a temporary file beside the target, then renames over it.
void writeDocumentAtomically(const fs::path& path, const std::string& text) {
    const std::string hidden = "." + path.filename().string() + "." + dcpLowerCaseUUID() + ".tmp";
    const fs::path temporary = path.parent_path() / hidden;
    try {
        UniqueFd fd = createExclusive(temporary, 0666);
        writeAll(fd.get(), text);
        syncFile(fd.get());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::system_error(error, std::generic_category(), "rename " + path.string());
    }
}

constexpr std::string_view xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace

std::string dcpLowerCaseUUID() {
    return ascii::lowercased(makeUUIDString());
}

std::string dcpIssueDate() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return text;
}

std::string xmlCharactersOnly(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        char32_t scalar = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) valid = false;
            scalar = (scalar << 6) | (next & 0x3f);
        }
        static constexpr std::array<char32_t, 5> minimum{0, 0, 0x80, 0x800, 0x10000};
        if (!valid || scalar < minimum[length]) {
            ++i;
            continue;
        }
        const bool allowed = scalar == 0x9 || scalar == 0xA || scalar == 0xD || (scalar >= 0x20 && scalar <= 0xD7FF) ||
                             (scalar >= 0xE000 && scalar <= 0xFFFD) || (scalar >= 0x10000 && scalar <= 0x10FFFF);
        if (allowed) out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string dcpXMLEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::int64_t dcpActiveExtent(std::int64_t container, std::int64_t offset, std::int64_t active) {
    return container - 2 * std::min(offset, container - offset - active);
}

std::string sha1Base64(const fs::path& file) {
    UniqueFd fd = openRegularFileForReading(file);
    Digest digest(Digest::Algorithm::sha1);
    std::vector<std::byte> chunk(1048576);
    while (true) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + file.string());
        }
        if (got == 0) break;
        digest.update(std::span<const std::byte>(chunk.data(), std::size_t(got)));
    }
    const std::vector<unsigned char> bytes = digest.finish();
    return base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::int64_t packageFileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : std::int64_t(size);
}

bool isDCPPackageFileName(std::string_view name) {
    return name == "ASSETMAP.xml" || name == "VOLINDEX.xml" || name.starts_with("cpl_") || name.starts_with("pkl_") ||
           name.ends_with(".mxf");
}

void removeForeignFiles(const fs::path& folder) {
    std::vector<fs::path> foreign;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (!isDCPPackageFileName(entry.path().filename().string())) foreign.push_back(entry.path());
    for (const fs::path& path : foreign) fs::remove_all(path);
}

std::string pklAssetXML(std::string_view id, std::string_view hash, std::int64_t size, std::string_view type) {
    return tagLine(4, "<Asset>") + textLine(6, "Id", id) + textLine(6, "Hash", hash) +
           textLine(6, "Size", std::to_string(size)) + textLine(6, "Type", type) + tagLine(4, "</Asset>");
}

std::string assetMapAssetXML(std::string_view id, std::string_view file, std::int64_t length, bool isPackingList) {
    std::string xml = tagLine(4, "<Asset>") + textLine(6, "Id", id);
    if (isPackingList) xml += textLine(6, "PackingList", "true");
    xml += tagLine(6, "<ChunkList>") + tagLine(8, "<Chunk>") + textLine(10, "Path", dcpXMLEscaped(file)) +
           textLine(10, "VolumeIndex", "1") + textLine(10, "Offset", "0") +
           textLine(10, "Length", std::to_string(length)) + tagLine(8, "</Chunk>") + tagLine(6, "</ChunkList>") +
           tagLine(4, "</Asset>");
    return xml;
}

void writeDCPPackageXML(const DCPAuthoringPlan& plan, const DCPTrackAssets& assets, const fs::path& folder) {
    const std::string issueDate = dcpIssueDate();
    const DCPContainerPlacement& place = plan.placement;
    const std::int64_t activeWidth = dcpActiveExtent(place.containerWidth, place.offsetX, place.activeWidth);
    const std::int64_t activeHeight = dcpActiveExtent(place.containerHeight, place.offsetY, place.activeHeight);
    const std::string name = dcpXMLEscaped(plan.composition.string());
    const std::string fullTitle = dcpXMLEscaped(xmlCharactersOnly(plan.composition.title));
    const std::string rate = plan.editRate.text();
    const fs::path pictureFile = folder / "picture.mxf";
    const fs::path soundFile = folder / "sound.mxf";
    const std::string pictureID = urn(assets.picture);
    const std::string soundID = urn(assets.sound);
    const std::string cplUUID = dcpLowerCaseUUID();
    const std::string pklUUID = dcpLowerCaseUUID();

    const std::string pictureHash = sha1Base64(pictureFile);
    const std::string soundHash = sha1Base64(soundFile);

    const std::string fc = std::to_string(plan.frameCount);
    const std::string territoryCode = DCPCompositionName::codeField(plan.composition.territory, "XX");
    const std::string territory =
        territoryCode == "INT"
            ? "<meta:ReleaseTerritory scope=\"" + std::string(dcpMetadataNamespace) +
                  "#scope/release-territory/UNM49\">001</meta:ReleaseTerritory>"
            : "<meta:ReleaseTerritory>" + dcpXMLEscaped(territoryCode) + "</meta:ReleaseTerritory>";
    const bool constraintsProfile = plan.editRate.meetsConstraintsProfile(place.containerWidth > 2048);
    const std::string issuer = "Quenrik";
    const std::string creator = "Tarvello";

    std::string cpl(xmlDeclaration);
    cpl += "<CompositionPlaylist xmlns=\"" + std::string(dcpCPLNamespace) + "\">\n";
    cpl += textLine(2, "Id", urn(cplUUID)) + textLine(2, "AnnotationText", name) + textLine(2, "IssueDate", issueDate) +
           textLine(2, "Issuer", issuer) + textLine(2, "Creator", creator) + textLine(2, "ContentTitleText", name) +
           textLine(2, "ContentKind", contentKindText(plan.composition.contentKind));
    cpl += tagLine(2, "<ContentVersion>") + textLine(4, "Id", urn(dcpLowerCaseUUID())) + textLine(4, "LabelText", "1") +
           tagLine(2, "</ContentVersion>") + tagLine(2, "<RatingList/>");
    cpl += tagLine(2, "<ReelList>") + tagLine(4, "<Reel>") + textLine(6, "Id", urn(dcpLowerCaseUUID())) +
           tagLine(6, "<AssetList>");
    cpl += tagLine(8, "<MainMarkers>") + textLine(10, "Id", urn(dcpLowerCaseUUID())) + textLine(10, "EditRate", rate) +
           textLine(10, "IntrinsicDuration", fc) + tagLine(10, "<MarkerList>") +
           tagLine(12, "<Marker><Label>FFOC</Label><Offset>1</Offset></Marker>") +
           tagLine(12, "<Marker><Label>LFOC</Label><Offset>" + std::to_string(plan.frameCount - 1) +
                           "</Offset></Marker>") +
           tagLine(10, "</MarkerList>") + tagLine(8, "</MainMarkers>");
    cpl += tagLine(8, "<MainPicture>") + textLine(10, "Id", pictureID) + textLine(10, "EditRate", rate) +
           textLine(10, "IntrinsicDuration", fc) + textLine(10, "EntryPoint", "0") + textLine(10, "Duration", fc) +
           textLine(10, "Hash", pictureHash) + textLine(10, "FrameRate", rate) +
           textLine(10, "ScreenAspectRatio",
                    std::to_string(place.containerWidth) + " " + std::to_string(place.containerHeight)) +
           tagLine(8, "</MainPicture>");
    cpl += tagLine(8, "<MainSound>") + textLine(10, "Id", soundID) + textLine(10, "EditRate", rate) +
           textLine(10, "IntrinsicDuration", fc) + textLine(10, "EntryPoint", "0") + textLine(10, "Duration", fc) +
           textLine(10, "Hash", soundHash) + tagLine(8, "</MainSound>");
    cpl += tagLine(8, "<meta:CompositionMetadataAsset xmlns:meta=\"" + std::string(dcpMetadataNamespace) + "\">");
    cpl += textLine(10, "Id", urn(dcpLowerCaseUUID())) + textLine(10, "EditRate", rate) +
           textLine(10, "IntrinsicDuration", fc) + textLine(10, "meta:FullContentTitleText", fullTitle) +
           tagLine(10, territory) +
           textLine(10, "meta:VersionNumber", std::to_string(std::max<std::int64_t>(plan.composition.version, 1))) +
           textLine(10, "meta:MainSoundConfiguration", std::string(dcpMainSoundConfiguration(plan.layout))) +
           textLine(10, "meta:MainSoundSampleRate", "48000 1");
    cpl += tagLine(10, "<meta:MainPictureStoredArea>") +
           textLine(12, "meta:Width", std::to_string(place.containerWidth)) +
           textLine(12, "meta:Height", std::to_string(place.containerHeight)) +
           tagLine(10, "</meta:MainPictureStoredArea>");
    cpl += tagLine(10, "<meta:MainPictureActiveArea>") + textLine(12, "meta:Width", std::to_string(activeWidth)) +
           textLine(12, "meta:Height", std::to_string(activeHeight)) + tagLine(10, "</meta:MainPictureActiveArea>");
    if (constraintsProfile) {
        cpl += tagLine(20, "<meta:ExtensionMetadataList>") +
               tagLine(12, "<meta:ExtensionMetadata scope=\"http://isdcf.com/ns/cplmd/app\">") +
               textLine(14, "meta:Name", "Application") + tagLine(14, "<meta:PropertyList>") +
               tagLine(16, "<meta:Property>") + textLine(18, "meta:Name", "DCP Constraints Profile") +
               textLine(18, "meta:Value", "SMPTE-RDD-52:2020-Bv2.1") + tagLine(16, "</meta:Property>") +
               tagLine(14, "</meta:PropertyList>") + tagLine(12, "</meta:ExtensionMetadata>") +
               tagLine(10, "</meta:ExtensionMetadataList>");
    } else {
        cpl += std::string(10, ' ') + "\n";
    }
    cpl += tagLine(8, "</meta:CompositionMetadataAsset>") + tagLine(6, "</AssetList>") + tagLine(4, "</Reel>") +
           tagLine(2, "</ReelList>") + "</CompositionPlaylist>";
    const std::string cplName = "cpl_" + cplUUID + ".xml";
    const fs::path cplFile = folder / cplName;
    writeDocumentAtomically(cplFile, cpl);
    const std::string cplHash = sha1Base64(cplFile);

    std::string pkl(xmlDeclaration);
    pkl += "<PackingList xmlns=\"" + std::string(dcpPKLNamespace) + "\">\n";
    pkl += textLine(2, "Id", urn(pklUUID)) + textLine(2, "AnnotationText", name) + textLine(2, "IssueDate", issueDate) +
           textLine(2, "Issuer", issuer) + textLine(2, "Creator", creator) + tagLine(2, "<AssetList>");
    pkl += pklAssetXML(pictureID, pictureHash, packageFileSize(pictureFile), "application/mxf");
    pkl += pklAssetXML(soundID, soundHash, packageFileSize(soundFile), "application/mxf");
    pkl += pklAssetXML(urn(cplUUID), cplHash, packageFileSize(cplFile), "text/xml");
    pkl += tagLine(2, "</AssetList>") + "</PackingList>";
    const std::string pklName = "pkl_" + pklUUID + ".xml";
    const fs::path pklFile = folder / pklName;
    writeDocumentAtomically(pklFile, pkl);

    std::string map(xmlDeclaration);
    map += "<AssetMap xmlns=\"" + std::string(dcpAssetMapNamespace) + "\">\n";
    map += textLine(2, "Id", urn(dcpLowerCaseUUID())) + textLine(2, "Creator", creator) +
           textLine(2, "VolumeCount", "1") +
           textLine(2, "IssueDate", issueDate) + textLine(2, "Issuer", issuer) + tagLine(2, "<AssetList>");
    map += assetMapAssetXML(urn(pklUUID), pklName, packageFileSize(pklFile), true);
    map += assetMapAssetXML(urn(cplUUID), cplName, packageFileSize(cplFile), false);
    map += assetMapAssetXML(pictureID, "picture.mxf", packageFileSize(pictureFile), false);
    map += assetMapAssetXML(soundID, "sound.mxf", packageFileSize(soundFile), false);
    map += tagLine(2, "</AssetList>") + "</AssetMap>";
    writeDocumentAtomically(folder / "ASSETMAP.xml", map);

    std::string volume(xmlDeclaration);
    volume += "<VolumeIndex xmlns=\"" + std::string(dcpAssetMapNamespace) + "\">\n" + textLine(2, "Index", "1") +
              "</VolumeIndex>";
    writeDocumentAtomically(folder / "VOLINDEX.xml", volume);
}

}  // namespace tarvello
