#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TarvelloOMFHelper/Reader/OMFFile.h"

namespace tarvello {

struct BentoFooter {
    OMFByteOrder byteOrder = OMFByteOrder::little;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t tocOffset = 0;
    std::uint64_t tocSize = 0;
    bool hasExtendedFooter = false;
    friend bool operator==(const BentoFooter&, const BentoFooter&) = default;
};

struct BentoTOCItem {
    std::uint32_t object = 0;
    std::uint32_t property = 0;
    std::uint32_t type = 0;
    std::uint16_t generation = 0;
    BentoValueSegment segment;
    friend bool operator==(const BentoTOCItem&, const BentoTOCItem&) = default;
};

struct BentoKey {
    std::uint32_t object = 0;
    std::uint32_t property = 0;
    friend auto operator<=>(const BentoKey&, const BentoKey&) = default;
};

// A Bento container read once: its footer, its whole table of contents and the
// tables of property and type names; values are read on demand.
class BentoContainer {
public:
    explicit BentoContainer(const std::filesystem::path& url);
    explicit BentoContainer(std::shared_ptr<RandomAccessFile> file);

    static constexpr std::uint64_t tocLimit = 536870912;
    static constexpr std::int64_t nameLimit = 131072;
    static constexpr std::int64_t defaultValueLimit = 8388608;
    // Bento's standard property of a recording object: its key and object ID pairs.
    static constexpr std::uint32_t objectReferencesProperty = 31;

    const RandomAccessFile& file() const { return *file_; }
    const BentoFooter& footer() const { return footer_; }
    const std::vector<BentoTOCItem>& items() const { return items_; }
    const std::map<std::uint32_t, std::string>& propertyNames() const { return propertyNames_; }
    const std::map<std::uint32_t, std::string>& typeNames() const { return typeNames_; }
    const std::map<std::string, std::uint32_t>& propertyIDsByName() const { return propertyIDsByName_; }

    const std::vector<std::uint32_t>& objectIDs() const { return objectIDs_; }
    std::optional<std::uint32_t> propertyID(const std::string& name) const;
    const std::vector<BentoTOCItem>& items(std::uint32_t object, std::uint32_t property) const;
    const std::vector<BentoTOCItem>& items(std::uint32_t object, const std::string& propertyName) const;

    std::optional<OMFBytes> valueData(std::uint32_t object, const std::string& propertyName,
                                      std::int64_t maxBytes = defaultValueLimit) const;
    std::optional<OMFBytes> valueData(std::uint32_t object, std::uint32_t property, std::int64_t maxBytes) const;
    // The object that records the references of a value (its reference-list item), if the value has one.
    std::optional<std::uint32_t> referenceRecorder(std::uint32_t object, const std::string& propertyName) const;
    std::optional<OMFBytes> valuePrefix(std::uint32_t object, const std::string& propertyName, std::int64_t maxBytes) const;
    std::vector<BentoValueSegment> valueSegments(std::uint32_t object, const std::string& propertyName) const;
    bool copyValue(std::uint32_t object, const std::string& propertyName, const std::filesystem::path& destination) const;

private:
    void readFooter();
    void decodeVersion1(const OMFBytes& toc);
    void decodeVersion2(const OMFBytes& toc);
    OMFBytes assemble(const std::vector<BentoTOCItem>& items, std::int64_t maxBytes) const;

    std::shared_ptr<RandomAccessFile> file_;
    BentoFooter footer_;
    std::vector<BentoTOCItem> items_;
    std::map<BentoKey, std::vector<BentoTOCItem>> itemsByKey_;
    std::map<std::uint32_t, std::string> propertyNames_;
    std::map<std::uint32_t, std::string> typeNames_;
    std::map<std::string, std::uint32_t> propertyIDsByName_;
    std::vector<std::uint32_t> objectIDs_;
};

}  // namespace tarvello
