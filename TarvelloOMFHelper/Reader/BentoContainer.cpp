#include "TarvelloOMFHelper/Reader/BentoContainer.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace tarvello {
namespace {

constexpr std::uint8_t standardMagic[8] = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
constexpr std::uint8_t extendedMagic[8] = {0xA5, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
constexpr std::uint32_t typeNameProperty = 23;
constexpr std::uint32_t propertyNameProperty = 24;

// Payload bytes of each token kind of a compressed table of contents; -1: not a kind.
constexpr int tokenPayloadBytes(std::uint8_t kind) {
    switch (kind) {
        case 1: case 7: case 8: case 21: case 22: case 23: return 12;
        case 2: case 5: case 6: case 18: case 19: case 20: return 8;
        case 3: case 4: case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 17: return 4;
        case 9: case 24: return 0;
        case 25: case 26: return 16;
        default: return -1;
    }
}

bool hasMagic(const OMFBytes& bytes, const std::uint8_t (&magic)[8]) {
    return bytes.size() >= 8 && std::equal(magic, magic + 8, bytes.begin());
}

const std::vector<BentoTOCItem>& noItems() {
    static const std::vector<BentoTOCItem> empty;
    return empty;
}

}  // namespace

BentoContainer::BentoContainer(const std::filesystem::path& url)
    : BentoContainer(std::make_shared<RandomAccessFile>(url)) {}

BentoContainer::BentoContainer(std::shared_ptr<RandomAccessFile> file) : file_(std::move(file)) {
    readFooter();
    OMFBytes toc = file_->read(footer_.tocOffset, static_cast<std::int64_t>(footer_.tocSize));
    if (footer_.majorVersion == 1) {
        decodeVersion1(toc);
    } else {
        decodeVersion2(toc);
    }
    toc = {};
    const std::uint64_t size = file_->size();
    for (const auto& item : items_) {
        if (const auto* range = std::get_if<BentoStorage::Offset>(&item.segment.storage.value)) {
            if (range->start > size || size - range->start < range->length)
                throw OMFIOError::outOfBounds(range->start, range->length, size);
        }
    }
    std::set<std::uint32_t> objects;
    std::map<std::uint32_t, std::vector<BentoTOCItem>> typeItems, nameItems;
    for (const auto& item : items_) {
        itemsByKey_[{item.object, item.property}].push_back(item);
        objects.insert(item.object);
        if (item.property == propertyNameProperty) nameItems[item.object].push_back(item);
        if (item.property == typeNameProperty) typeItems[item.object].push_back(item);
    }
    objectIDs_.assign(objects.begin(), objects.end());
    auto nameTable = [&](const std::map<std::uint32_t, std::vector<BentoTOCItem>>& grouped,
                         std::map<std::uint32_t, std::string>& names) {
        for (const auto& [object, items] : grouped) {
            try {
                std::string text = OMFRead::asciiCString(assemble(items, nameLimit));
                if (!text.empty()) names[object] = std::move(text);
            } catch (const std::exception&) {
                // A name that cannot be read names nothing.
            }
        }
    };
    nameTable(nameItems, propertyNames_);
    nameTable(typeItems, typeNames_);
    // The map is ordered by object number, so the first one seen is the smallest.
    for (const auto& [object, name] : propertyNames_) propertyIDsByName_.emplace(name, object);
}

void BentoContainer::readFooter() {
    const std::uint64_t size = file_->size();
    if (size < 24) throw OMFIOError::malformed("file too small for Bento footer");
    OMFBytes footer = file_->read(size - 24, 24);
    if (!hasMagic(footer, standardMagic)) throw OMFIOError::malformed("Bento footer signature not found");
    const std::uint16_t marker = OMFRead::u16(footer, 12, OMFByteOrder::little);
    if (marker == 1 || marker == 2) {
        footer_.byteOrder = OMFByteOrder::little;
    } else if (marker == 256 || marker == 512) {
        footer_.byteOrder = OMFByteOrder::big;
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", marker);
        throw OMFIOError::malformed(std::string("invalid Bento major marker 0x") + hex);
    }
    const OMFByteOrder order = footer_.byteOrder;
    footer_.majorVersion = OMFRead::u16(footer, 12, order);
    footer_.minorVersion = OMFRead::u16(footer, 14, order);
    const std::uint16_t blockField = OMFRead::u16(footer, 10, order);
    footer_.tocOffset = OMFRead::u32(footer, 16, order);
    footer_.tocSize = OMFRead::u32(footer, 20, order);
    footer_.blockSize = footer_.majorVersion == 2 ? (blockField == 0 ? 1024u : std::uint32_t{blockField} * 1024u) : 0u;
    std::uint64_t footerStart = size - 24;
    if (footer_.tocSize == 0 && footer_.minorVersion == 1 && size > 47) {
        OMFBytes extended = file_->read(size - 48, 24);
        if (!hasMagic(extended, extendedMagic)) throw OMFIOError::malformed("zero-length Bento TOC");
        footer_.tocOffset = OMFRead::u64(extended, 8, order);
        footer_.tocSize = OMFRead::u64(extended, 16, order);
        footer_.hasExtendedFooter = true;
        footerStart = size - 48;
    }
    if (footer_.tocSize == 0) throw OMFIOError::malformed("zero-length Bento TOC");
    if (footer_.tocOffset >= footerStart || footerStart - footer_.tocOffset < footer_.tocSize)
        throw OMFIOError::malformed("Bento TOC overlaps footer or is out of bounds");
    if (footer_.tocSize > tocLimit) throw OMFIOError::unsupported("TOC larger than 512 MiB");
}

void BentoContainer::decodeVersion1(const OMFBytes& toc) {
    if (toc.size() % 24 != 0) throw OMFIOError::malformed("Bento 1.0d4 TOC is not a multiple of 24 bytes");
    const OMFByteOrder order = footer_.byteOrder;
    items_.reserve(toc.size() / 24);
    for (std::size_t at = 0; at < toc.size(); at += 24) {
        const auto base = static_cast<std::int64_t>(at);
        BentoTOCItem item;
        item.object = OMFRead::u32(toc, base, order);
        item.property = OMFRead::u32(toc, base + 4, order);
        item.type = OMFRead::u32(toc, base + 8, order);
        const std::uint32_t value = OMFRead::u32(toc, base + 12, order);
        const std::uint32_t length = OMFRead::u32(toc, base + 16, order);
        item.generation = OMFRead::u16(toc, base + 20, order);
        const std::uint16_t flags = OMFRead::u16(toc, base + 22, order);
        if (flags & 1) {
            if (length > 4) throw OMFIOError::malformed("V1 immediate value longer than 4 bytes");
            // The immediate bytes as they lie in the file.
            item.segment.storage.value = BentoStorage::Immediate{OMFBytes(toc.begin() + base + 12, toc.begin() + base + 12 + length)};
        } else {
            item.segment.storage.value = BentoStorage::Offset{value, length};
        }
        item.segment.continued = (flags & 2) != 0;
        items_.push_back(std::move(item));
    }
}

void BentoContainer::decodeVersion2(const OMFBytes& toc) {
    const OMFByteOrder order = footer_.byteOrder;
    std::uint32_t object = 0, property = 0, type = 0;
    std::uint16_t generation = 0;
    const std::size_t length = toc.size();
    std::size_t p = 0;
    auto addItem = [&](BentoStorage storage, bool continued) {
        items_.push_back(BentoTOCItem{object, property, type, generation, BentoValueSegment{std::move(storage), continued}});
    };
    auto immediate = [](OMFBytes bytes) { return BentoStorage{BentoStorage::Immediate{std::move(bytes)}}; };
    while (p < length) {
        const std::uint8_t kind = toc[p];
        if (kind == 255) {
            ++p;
            continue;
        }
        const int payload = tokenPayloadBytes(kind);
        if (payload < 0)
            throw OMFIOError::malformed("invalid compressed TOC token " + std::to_string(kind) + " at byte " + std::to_string(p));
        if (kind == 24) {
            const std::size_t next = (p / footer_.blockSize + 1) * footer_.blockSize;
            p = std::min(next, length);
            continue;
        }
        if (p + 1 + static_cast<std::size_t>(payload) > length) throw OMFIOError::malformed("truncated compressed TOC token");
        const auto at = static_cast<std::int64_t>(p + 1);
        switch (kind) {
            case 1:
                object = OMFRead::u32(toc, at, order);
                property = OMFRead::u32(toc, at + 4, order);
                type = OMFRead::u32(toc, at + 8, order);
                generation = 0;
                break;
            case 2:
                property = OMFRead::u32(toc, at, order);
                type = OMFRead::u32(toc, at + 4, order);
                generation = 0;
                break;
            case 3:
                type = OMFRead::u32(toc, at, order);
                generation = 0;
                break;
            case 4:
                generation = static_cast<std::uint16_t>(std::min<std::uint32_t>(OMFRead::u32(toc, at, order), 65535));
                break;
            case 5: case 6:
                addItem({BentoStorage::Offset{OMFRead::u32(toc, at, order), OMFRead::u32(toc, at + 4, order)}}, kind == 6);
                break;
            case 7: case 8:
                addItem({BentoStorage::Offset{OMFRead::u64(toc, at, order), OMFRead::u32(toc, at + 8, order)}}, kind == 8);
                break;
            case 10: case 11: case 12: case 13: case 14:
                addItem(immediate(OMFBytes(toc.begin() + at, toc.begin() + at + std::min(kind - 9, 4))), kind == 14);
                break;
            case 15:
                addItem({BentoStorage::ReferenceList{OMFRead::u32(toc, at, order)}}, false);
                break;
            case 25: case 26:
                addItem({BentoStorage::Offset{OMFRead::u64(toc, at, order), OMFRead::u64(toc, at + 8, order)}}, kind == 26);
                break;
            default:  // 9 and 16 to 23: an empty immediate value
                addItem(immediate({}), false);
                break;
        }
        p += 1 + static_cast<std::size_t>(payload);
    }
}

std::optional<std::uint32_t> BentoContainer::propertyID(const std::string& name) const {
    auto it = propertyIDsByName_.find(name);
    if (it == propertyIDsByName_.end()) return std::nullopt;
    return it->second;
}

const std::vector<BentoTOCItem>& BentoContainer::items(std::uint32_t object, std::uint32_t property) const {
    auto it = itemsByKey_.find({object, property});
    return it == itemsByKey_.end() ? noItems() : it->second;
}

const std::vector<BentoTOCItem>& BentoContainer::items(std::uint32_t object, const std::string& propertyName) const {
    auto id = propertyID(propertyName);
    return id ? items(object, *id) : noItems();
}

OMFBytes BentoContainer::assemble(const std::vector<BentoTOCItem>& items, std::int64_t maxBytes) const {
    if (maxBytes < 0) throw OMFIOError::malformed("negative property byte limit");
    std::uint64_t total = 0;
    const auto limit = static_cast<std::uint64_t>(maxBytes);
    for (const auto& item : items) {
        std::uint64_t length = 0;
        if (const auto* immediate = std::get_if<BentoStorage::Immediate>(&item.segment.storage.value))
            length = immediate->bytes.size();
        else if (const auto* range = std::get_if<BentoStorage::Offset>(&item.segment.storage.value))
            length = range->length;
        if (length > limit - total) throw OMFIOError::unsupported("property value larger than in-memory limit");
        total += length;
    }
    OMFBytes value;
    value.reserve(total);
    for (const auto& item : items) {
        if (const auto* immediate = std::get_if<BentoStorage::Immediate>(&item.segment.storage.value)) {
            value.insert(value.end(), immediate->bytes.begin(), immediate->bytes.end());
        } else if (const auto* range = std::get_if<BentoStorage::Offset>(&item.segment.storage.value)) {
            auto bytes = file_->read(range->start, static_cast<std::int64_t>(range->length));
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
    }
    return value;
}

std::optional<OMFBytes> BentoContainer::valueData(std::uint32_t object, const std::string& propertyName,
                                                  std::int64_t maxBytes) const {
    auto id = propertyID(propertyName);
    if (!id) return std::nullopt;
    return valueData(object, *id, maxBytes);
}

std::optional<OMFBytes> BentoContainer::valueData(std::uint32_t object, std::uint32_t property, std::int64_t maxBytes) const {
    const auto& found = items(object, property);
    if (found.empty()) return std::nullopt;
    return assemble(found, maxBytes);
}

std::optional<std::uint32_t> BentoContainer::referenceRecorder(std::uint32_t object, const std::string& propertyName) const {
    for (const auto& item : items(object, propertyName)) {
        if (const auto* list = std::get_if<BentoStorage::ReferenceList>(&item.segment.storage.value)) return list->number;
    }
    return std::nullopt;
}

std::optional<OMFBytes> BentoContainer::valuePrefix(std::uint32_t object, const std::string& propertyName,
                                                    std::int64_t maxBytes) const {
    if (maxBytes < 0) throw OMFIOError::malformed("negative prefix length");
    const auto& found = items(object, propertyName);
    if (found.empty()) return std::nullopt;
    OMFBytes value;
    const auto limit = static_cast<std::uint64_t>(maxBytes);
    for (const auto& item : found) {
        if (value.size() >= limit) break;
        const std::uint64_t wanted = limit - value.size();
        if (const auto* immediate = std::get_if<BentoStorage::Immediate>(&item.segment.storage.value)) {
            const auto take = std::min<std::uint64_t>(wanted, immediate->bytes.size());
            value.insert(value.end(), immediate->bytes.begin(), immediate->bytes.begin() + static_cast<std::ptrdiff_t>(take));
        } else if (const auto* range = std::get_if<BentoStorage::Offset>(&item.segment.storage.value)) {
            const auto take = std::min<std::uint64_t>(wanted, range->length);
            if (take == 0) continue;
            auto bytes = file_->read(range->start, static_cast<std::int64_t>(take));
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
    }
    return value;
}

std::vector<BentoValueSegment> BentoContainer::valueSegments(std::uint32_t object, const std::string& propertyName) const {
    std::vector<BentoValueSegment> segments;
    for (const auto& item : items(object, propertyName)) {
        if (!std::holds_alternative<BentoStorage::ReferenceList>(item.segment.storage.value))
            segments.push_back(item.segment);
    }
    return segments;
}

bool BentoContainer::copyValue(std::uint32_t object, const std::string& propertyName,
                               const std::filesystem::path& destination) const {
    auto segments = valueSegments(object, propertyName);
    if (segments.empty()) return false;
    file_->copy(segments, destination);
    return true;
}

}  // namespace tarvello
