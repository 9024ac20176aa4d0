/*
 * Checks a finished cinema package folder against its own lists and the plan, and returns German
 * findings; an empty list means no check objected. The asset map supplies the entries that the
 * later steps work from: file sizes, packing-list hashes, composition references, the essence data
 * printed by asdcp-info, and stray files. Steps whose input is missing end the check early, while
 * other faults are collected and the check goes on. The helpers report absent or malformed values
 * as none, and most comparisons treat none as a mismatch.
 */
#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"

#include <algorithm>
#include <map>
#include <set>

#include "Platform/Process/ChildRegistry.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Xml/XMLDocument.h"
#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"

namespace tarvello::VadeziDCPVerifier {
namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Optional sign and decimal digits, nothing else.
std::optional<std::int64_t> strictInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // The overflow built-ins store into value and report when the result does not fit, so
        // accepted numbers run to 9223372036854775807 on either side of zero. Blanks are refused:
        // " 24" gives none, which is why the tool's values are trimmed first.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[i] - '0', &value))
            return std::nullopt;
    }
    return negative ? -value : value;
}

// Splits at the separator and leaves out empty pieces. With firstOnly there are at most two: the
// first piece and the unsplit rest from the next non-empty one, so "a::b:c" split at ':' gives "a"
// and "b:c". That keeps values that contain the separator whole. The pieces are views into text.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator, bool firstOnly) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            if (firstOnly && !pieces.empty()) {
                pieces.push_back(text.substr(start));
                return pieces;
            }
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string_view> outputLines(std::string_view output) { return nonEmptyPieces(output, '\n', false); }

// Matching by local name finds elements whatever namespace or prefix the document uses. The name
// goes into the XPath literal unescaped, so it must not contain an apostrophe.
std::string localNamePath(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + "*[local-name()='" + std::string(name) + "']";
}

// Looks at direct children only, unlike firstTextUnder, which searches the whole subtree. If the
// first match is not a number the result is none, and further matches are not tried.
std::optional<std::int64_t> firstIntegerUnder(const XMLDocument& document, const XMLDocument::Node& node,
                                              std::string_view name) {
    const auto matches = document.select(localNamePath("./", name), node);
    if (matches.empty()) return std::nullopt;
    return strictInteger(XMLDocument::text(matches.front()));
}

std::string lowered(std::string text) {
    return ascii::lowercased(text);
}

// Removes each occurrence, but only in lowercase, so callers have to lowercase the text first.
std::string withoutURNPrefix(std::string text) {
    const std::string prefix = "urn:uuid:";
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
}

}  // namespace

std::optional<std::string> firstText(std::string_view name, const XMLDocument& document) {
    const auto matches = document.select(localNamePath(".//", name));
    if (matches.empty()) return std::nullopt;
    return XMLDocument::text(matches.front());
}

namespace {
std::optional<std::string> firstTextUnder(std::string_view name, const XMLDocument& document,
                                          const XMLDocument::Node& node) {
    const auto matches = document.select(localNamePath(".//", name), node);
    if (matches.empty()) return std::nullopt;
    return XMLDocument::text(matches.front());
}
}  // namespace

std::vector<std::string> allTexts(std::string_view name, const XMLDocument& document) {
    std::vector<std::string> texts;
    for (const auto& node : document.select(localNamePath("//", name))) texts.push_back(XMLDocument::text(node));
    return texts;
}

// Reads "key: value" lines. The key must match exactly after trimming, case included, and the
// value runs from the first colon to the end of the line, so an EditRate line with " 24/1" after
// the colon gives "24/1". The first matching line wins; a line with nothing after its colon is
// passed over.
std::optional<std::string> infoValue(std::string_view key, std::string_view output) {
    for (std::string_view line : outputLines(output)) {
        const auto pieces = nonEmptyPieces(line, ':', true);
        if (pieces.size() == 2 && trimmedBlanks(pieces[0]) == key) return std::string(trimmedBlanks(pieces[1]));
    }
    return std::nullopt;
}

std::optional<std::int64_t> infoInteger(std::string_view key, std::string_view output) {
    const auto value = infoValue(key, output);
    return value ? strictInteger(*value) : std::nullopt;
}

// More lenient than infoInteger: the word may stand anywhere in the line and the number is taken
// from behind the last colon. A matching line without a number does not end the search.
std::optional<std::int64_t> containerDuration(std::string_view output) {
    for (std::string_view line : outputLines(output)) {
        if (line.find("ContainerDuration") == std::string_view::npos) continue;
        const auto pieces = nonEmptyPieces(line, ':', false);
        if (pieces.empty()) continue;
        if (const auto value = strictInteger(trimmedBlanks(pieces.back()))) return value;
    }
    return std::nullopt;
}

std::int64_t expectedChannelCount(VadeziLayout layout) { return layout == VadeziLayout::sevenOne ? 12 : 6; }

// The active area lies centred in the stored one, so both sides must be even for a whole margin.
// With a placement it must also be the smallest centred area that covers the picture: for 2048
// stored and a picture of 1990 at offset 27, the gaps are 27 and 31, so the margin has to be 27
// and the active width 1994. Without a placement just the size rules apply.
bool activeAreaFits(std::optional<std::int64_t> active, std::optional<std::int64_t> stored,
                    std::optional<std::int64_t> placedSize, std::optional<std::int64_t> placedOffset) {
    if (!active || !stored) return false;
    const std::int64_t a = *active, s = *stored;
    if (a % 2 != 0 || a < 1 || s < a || s % 2 != 0) return false;
    if (!placedSize || !placedOffset) return true;
    const std::int64_t margin = (s - a) / 2;
    const std::int64_t leading = *placedOffset;
    const std::int64_t trailing = s - *placedOffset - *placedSize;
    return leading >= margin && trailing >= margin && (leading == margin || trailing == margin);
}

// Judges the text alone and asks nothing of the file system. Each ".." piece is refused, even in
// "a/../b", which would stay inside; a name such as "a..b" passes.
bool isInsidePackage(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (std::string_view piece : nonEmptyPieces(path, '/', false))
        if (piece == "..") return false;
    return true;
}

std::vector<std::string> verify(const fs::path& package, const Expectation& expectation,
                                const VadeziDCPToolchain& toolchain, const std::function<bool()>& isCancelled) {
    std::vector<std::string> findings;
    std::error_code error;
    if (!fs::exists(package / "ASSETMAP.xml", error)) return {"ASSETMAP.xml fehlt"};
    if (!fs::exists(package / "VOLINDEX.xml", error)) return {"VOLINDEX.xml fehlt"};
    const auto assetMap = XMLDocument::load(package / "ASSETMAP.xml");
    if (!assetMap) return {"ASSETMAP.xml ist nicht lesbar"};

    const auto assetNodes = assetMap->select(localNamePath("//", "Asset"));
    if (assetNodes.empty()) {
        findings.push_back("ASSETMAP nennt keine PKL");
        return findings;
    }
    std::vector<MappedAsset> mapped;
    std::optional<std::string> packingListPath;
    for (const auto& node : assetNodes) {
        const auto id = firstTextUnder("Id", *assetMap, node);
        const auto path = firstTextUnder("Path", *assetMap, node);
        const auto lengthText = firstTextUnder("Length", *assetMap, node);
        const auto length = lengthText ? strictInteger(*lengthText) : std::nullopt;
        // A skipped entry never reaches mapped, so its file, if it lies in the package, is also
        // reported as foreign at the end.
        if (!id || !path || !length) {
            findings.push_back("ASSETMAP: unvollstaendiger Asset-Eintrag");
            continue;
        }
        // A path that leaves the folder is never opened.
        if (!isInsidePackage(*path)) {
            findings.push_back("Pfad ausserhalb des Pakets: " + *path);
            continue;
        }
        mapped.push_back({*id, *path, *length});
        // The text must be exactly "true". If several entries carry the mark, the last one is
        // used.
        if (firstTextUnder("PackingList", *assetMap, node) == std::optional<std::string>("true")) packingListPath = *path;
    }
    if (!packingListPath) {
        findings.push_back("ASSETMAP nennt keine PKL");
        return findings;
    }

    for (const MappedAsset& asset : mapped) {
        std::error_code sizeError;
        const fs::path file = package / asset.path;
        // A missing file or a folder yields 0 here and is caught by the next test, before its size
        // is compared.
        const auto size = fs::is_regular_file(file, sizeError) ? fs::file_size(file, sizeError) : std::uintmax_t(0);
        if (sizeError || !fs::is_regular_file(file, sizeError)) {
            findings.push_back("Fehlende Datei: " + asset.path);
            continue;
        }
        if (std::int64_t(size) != asset.length)
            findings.push_back("Groesse weicht ab: " + asset.path + " (" + std::to_string(size) + " statt " +
                               std::to_string(asset.length) + ")");
        // Reported separately, because an empty file whose listed length is 0 passes the
        // comparison above.
        if (size == 0) findings.push_back("Leere Datei: " + asset.path);
    }

    const auto packingList = XMLDocument::load(package / *packingListPath);
    if (!packingList) {
        findings.push_back("PKL ist nicht lesbar");
        return findings;
    }
    std::map<std::string, std::string> hashes;
    // The map sorts by Id, so this list keeps the packing list's order for the findings. An Id
    // that appears twice keeps its first position but takes its last hash.
    std::vector<std::string> hashOrder;
    for (const auto& node : packingList->select(localNamePath("//", "Asset"))) {
        const auto id = firstTextUnder("Id", *packingList, node);
        const auto hash = firstTextUnder("Hash", *packingList, node);
        const auto size = firstTextUnder("Size", *packingList, node);
        if (!id || !hash || !size || !strictInteger(*size)) {
            findings.push_back("PKL: unvollstaendiger Asset-Eintrag");
            continue;
        }
        if (!hashes.count(*id)) hashOrder.push_back(*id);
        hashes[*id] = *hash;
    }
    // Compares Ids as written, without changing case or prefix. The pointer leads into mapped,
    // which must not grow from here on.
    const auto mappedByID = [&](const std::string& id) -> const MappedAsset* {
        for (const MappedAsset& asset : mapped)
            if (asset.id == id) return &asset;
        return nullptr;
    };
    for (const std::string& id : hashOrder) {
        const MappedAsset* asset = mappedByID(id);
        if (!asset) {
            findings.push_back("PKL-Asset " + id + " fehlt in der ASSETMAP");
            continue;
        }
        try {
            // Both sides are Base64 text of a SHA-1 digest. Hashing can throw, for which the file
            // gets a finding of its own and the loop goes on.
            if (sha1Base64(package / asset->path) != hashes[id]) findings.push_back("Hash weicht ab: " + asset->path);
        } catch (const std::exception&) {
            findings.push_back("Hash nicht berechenbar: " + asset->path);
        }
    }

    std::unique_ptr<XMLDocument> cpl;
    // The composition list is recognised by its name, as the first mapped path that starts with
    // "cpl_". If that one cannot be loaded, no other is tried.
    for (const MappedAsset& asset : mapped)
        if (asset.path.starts_with("cpl_")) {
            cpl = XMLDocument::load(package / asset.path);
            break;
        }
    if (!cpl) {
        findings.push_back("CPL fehlt oder ist nicht lesbar");
        return findings;
    }
    std::vector<std::int64_t> cplDurations;
    for (const std::string& text : allTexts("Duration", *cpl))
        if (const auto value = strictInteger(text)) cplDurations.push_back(*value);
    // The path takes only Ids that are direct children of the picture and sound elements, so other
    // Ids in the list are not mistaken for asset references.
    for (const auto& node :
         cpl->select("//*[local-name()='MainPicture' or local-name()='MainSound']/*[local-name()='Id']")) {
        const std::string id = XMLDocument::text(node);
        if (!mappedByID(id)) findings.push_back("CPL verweist auf unbekanntes Asset " + id);
    }
    // This set alone decides below whether an .mxf file is checked as picture; one that it does
    // not name is checked as sound.
    std::set<std::string> pictureIDs;
    for (const auto& node : cpl->select("//*[local-name()='MainPicture']/*[local-name()='Id']"))
        pictureIDs.insert(XMLDocument::text(node));

    const auto& place = expectation.placement;
    // Written the way the tool's EditRate value is compared, for example "24/1"; the fraction is
    // not reduced, so 48/2 would not match it.
    const std::string expectedRate =
        std::to_string(expectation.editRate.numerator) + "/" + std::to_string(expectation.editRate.denominator);
    for (const MappedAsset& asset : mapped) {
        if (!asset.path.ends_with(".mxf")) continue;
        const std::string& p = asset.path;
        std::string output;
        try {
            output = VadeziDCPToolchain::run(toolchain.asdcpInfo, {"-i", "-d", (package / p).string()},
                                             toolchain.libraryPath, std::nullopt, isCancelled, ChildRegistry::shared());
        } catch (const VadeziDCPProcessError& failure) {
            // A cancellation ends the whole check with the findings so far plus this one, so the
            // result is not empty. Other failures concern one file, and the next is still
            // examined.
            if (failure.kind() == VadeziDCPProcessError::Kind::cancelled) {
                findings.push_back("Prüfung abgebrochen");
                return findings;
            }
            findings.push_back("MXF nicht lesbar: " + p);
            continue;
        } catch (const std::exception&) {
            findings.push_back("MXF nicht lesbar: " + p);
            continue;
        }
        const auto actualID = infoValue("AssetUUID", output);
        // The asset map may write the Id as a URN and in capitals: "urn:uuid:AB12" becomes "ab12"
        // before the comparison.
        if (!actualID || lowered(*actualID) != withoutURNPrefix(lowered(asset.id)))
            findings.push_back(p + ": AssetUUID der Essenz widerspricht der ASSETMAP/CPL");
        // Comparing optionals makes a missing value differ from the expected one, so silence of
        // the tool counts as a contradiction. The sound checks below rely on the same rule.
        if (infoValue("EditRate", output) != std::optional<std::string>(expectedRate))
            findings.push_back(p + ": EditRate der Essenz widerspricht dem Plan");
        const bool isPicture = pictureIDs.count(asset.id) > 0;
        if (!isPicture) {
            // The channel count is checked only if the plan names a layout; sampling rate and bit
            // depth are checked in either case.
            if (expectation.layout &&
                infoInteger("ChannelCount", output) != std::optional<std::int64_t>(expectedChannelCount(*expectation.layout)))
                findings.push_back(p + ": Kanalzahl der Tonessenz widerspricht dem Layout");
            if (infoValue("AudioSamplingRate", output) != std::optional<std::string>("48000/1") ||
                infoInteger("QuantizationBits", output) != std::optional<std::int64_t>(24))
                findings.push_back(p + ": Tonessenz ist nicht 48 kHz / 24 Bit");
        }
        const auto duration = containerDuration(output);
        // Without a duration the file's picture checks and the frame comparison are skipped as
        // well.
        if (!duration) {
            findings.push_back(p + ": asdcp-info liefert keine lesbare ContainerDuration");
            continue;
        }
        if (isPicture) {
            const auto w = infoInteger("StoredWidth", output);
            const auto h = infoInteger("StoredHeight", output);
            if (!w || !h || !isDCPContainerRaster(*w, *h))
                findings.push_back(p + ": unzulässiges oder fehlendes DCP-Bildraster");
            if (place && (w != std::optional<std::int64_t>(place->containerWidth) ||
                          h != std::optional<std::int64_t>(place->containerHeight)))
                findings.push_back(p + ": Bildraster weicht vom Quellplan ab");
            // A width up to 2048, or a missing one, expects an Rsize of 3; a larger width such as
            // 4096 expects 4.
            const std::int64_t profile = (!w || *w <= 2048) ? 3 : 4;
            // Two missing values compare equal here, but a missing stored width or height has
            // already been reported by the raster check.
            if (infoInteger("Xsize", output) != w || infoInteger("Ysize", output) != h ||
                infoInteger("Rsize", output) != std::optional<std::int64_t>(profile))
                findings.push_back(p + ": JPEG2000-Profil oder Raster widerspricht dem MXF");

            std::optional<std::int64_t> storedWidth, storedHeight;
            const auto stored = cpl->select(localNamePath("//", "MainPictureStoredArea"));
            if (!stored.empty()) {
                storedWidth = firstIntegerUnder(*cpl, stored.front(), "Width");
                storedHeight = firstIntegerUnder(*cpl, stored.front(), "Height");
            }
            // Also fires when the composition list has no stored area, since none then meets the
            // size read from the essence.
            if (storedWidth != w || storedHeight != h) findings.push_back("CPL-Bildraster widerspricht der MXF-Essenz");

            const auto activeAreas = cpl->select(localNamePath("//", "MainPictureActiveArea"));
            // Exactly one active area is accepted; none or several fail without a look at their
            // sizes.
            bool fits = activeAreas.size() == 1;
            if (fits) {
                const auto a = firstIntegerUnder(*cpl, activeAreas.front(), "Width");
                const auto b = firstIntegerUnder(*cpl, activeAreas.front(), "Height");
                using O = std::optional<std::int64_t>;
                // Width goes with the horizontal offset and height with the vertical one. Without
                // a placement the empty optionals limit the test to the size rules.
                fits = activeAreaFits(a, w, place ? O(place->activeWidth) : O(), place ? O(place->offsetX) : O()) &&
                       activeAreaFits(b, h, place ? O(place->activeHeight) : O(), place ? O(place->offsetY) : O());
            }
            if (!fits)
                findings.push_back("CPL-ActiveArea ist unzulässig oder widerspricht der tatsächlichen Bildfläche");
        }
        // The essence is held against the plan first, then each duration in the composition list
        // against this essence. The second loop runs for each .mxf file, so one wrong entry in the
        // list is reported once per file.
        if (*duration != expectation.frameCount)
            findings.push_back(p + ": ContainerDuration " + std::to_string(*duration) + " statt " +
                               std::to_string(expectation.frameCount));
        for (std::int64_t c : cplDurations)
            if (c != *duration)
                findings.push_back("CPL-Dauer " + std::to_string(c) + " statt " + std::to_string(*duration) +
                                   " Frames in " + p);
    }

    // Names found in the folder are compared with whole mapped paths, and the listing does not
    // descend. A subfolder therefore counts as foreign, even if a mapped path such as "sub/a.mxf"
    // lies in it.
    std::set<std::string> known{"ASSETMAP.xml", "VOLINDEX.xml"};
    for (const MappedAsset& asset : mapped) known.insert(asset.path);
    std::error_code listError;
    // increment with an error code is used because the plain ++ of the iterator would throw on a
    // failure.
    for (fs::directory_iterator it(package, listError), end; !listError && it != end; it.increment(listError)) {
        const std::string name = it->path().filename().string();
        if (!known.count(name)) findings.push_back("Fremde Datei im Paket: " + name);
    }
    return findings;
}

}  // namespace tarvello::VadeziDCPVerifier
