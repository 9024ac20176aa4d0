#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TarvelloOMFHelper/Reader/OMFFile.h"

// A small writer of Bento containers and OMF objects for tests: either byte
// order, the 24-byte entries of version 1 or the token stream of version 2.
namespace tarvello::omftest {

using Bytes = std::vector<std::uint8_t>;

inline void putUnsigned(Bytes& out, std::uint64_t value, int width, OMFByteOrder order) {
    for (int i = 0; i < width; ++i) {
        const int shift = order == OMFByteOrder::big ? 8 * (width - 1 - i) : 8 * i;
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Laid out as a Bento 1.0d5 writer (a 1.0d4 one for major version 1)
// writes a container: the table's first items are the seeds of the table
// object (object 1), global property and type names are objects of their own
// from the general ID range, immediate values of up to four bytes live in the
// table, a value holding object references is preceded by its reference-list
// item, and the label carries the version's encoding and block-size fields.
class BentoBuilder {
public:
    struct Item {
        std::uint32_t object;
        std::uint32_t property;
        Bytes value;
        bool referenceList = false;
        std::uint32_t type = 0;
        std::uint32_t recorder = 0;  // for a reference-list item: the recording object
    };

    static constexpr std::uint32_t tocObject = 1;
    static constexpr std::uint32_t tocSeedProperty = 2;
    static constexpr std::uint32_t tocMinSeedProperty = 3;
    static constexpr std::uint32_t tocType = 19;
    static constexpr std::uint32_t typeNameProperty = 23;
    static constexpr std::uint32_t propertyNameProperty = 24;
    static constexpr std::uint32_t objectReferencesProperty = 31;
    static constexpr std::uint32_t objectReferenceDataType = 32;
    static constexpr std::uint32_t firstNameObject = 500;
    static constexpr std::uint32_t firstUserObject = 0x10000;

    explicit BentoBuilder(OMFByteOrder order = OMFByteOrder::little, int major = 2) : order_(order), major_(major) {}

    OMFByteOrder order() const { return order_; }
    int major() const { return major_; }

    // The object that names a property (its value under property 24).
    std::uint32_t property(const std::string& name) { return globalName(properties_, name, propertyNameProperty); }
    // The object that names a type (its value under property 23).
    std::uint32_t type(const std::string& name) { return globalName(types_, name, typeNameProperty); }

    void add(std::uint32_t object, const std::string& name, Bytes value, const std::string& typeName = {}) {
        const std::uint32_t typeID = typeName.empty() ? 0 : type(typeName);
        items_.push_back({object, property(name), std::move(value), false, typeID});
    }
    // A value split into two segments, to show that values are joined.
    void addSplit(std::uint32_t object, const std::string& name, const Bytes& value, std::size_t at) {
        const std::uint32_t id = property(name);
        items_.push_back({object, id, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(at))});
        items_.push_back({object, id, Bytes(value.begin() + static_cast<std::ptrdiff_t>(at), value.end())});
    }
    // A value of object references: its reference-list item names the
    // recording object, then come the reference keys (in the container's order).
    void addReferences(std::uint32_t object, const std::string& name, Bytes value, const std::string& typeName,
                       std::uint32_t recorder) {
        const std::uint32_t propertyID = property(name);
        const std::uint32_t typeID = type(typeName);
        items_.push_back({object, propertyID, {}, true, typeID, recorder});
        items_.push_back({object, propertyID, std::move(value), false, typeID});
    }
    // A recording object's list of key and object ID pairs.
    void addReferenceList(std::uint32_t recorder, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
        Bytes value;
        for (const auto& [key, object] : pairs) {
            putUnsigned(value, key, 4, order_);
            putUnsigned(value, object, 4, order_);
        }
        items_.push_back({recorder, objectReferencesProperty, std::move(value), false, objectReferenceDataType});
    }
    void addRaw(Item item) { items_.push_back(std::move(item)); }

    Bytes u16(std::uint64_t v) const { return number(v, 2); }
    Bytes u32(std::uint64_t v) const { return number(v, 4); }
    Bytes u64(std::uint64_t v) const { return number(v, 8); }
    Bytes number(std::uint64_t v, int width) const {
        Bytes out;
        putUnsigned(out, v, width, order_);
        return out;
    }
    static Bytes text(const std::string& value) {
        Bytes out(value.begin(), value.end());
        out.push_back(0);
        return out;
    }

    // The whole file: a small lead-in, the values, the table of contents and the label.
    Bytes build() const {
        std::vector<Item> all;
        all.push_back({tocObject, tocSeedProperty, u32(nextObjectHint_), false, tocType});
        all.push_back({tocObject, tocMinSeedProperty, u32(firstUserObject), false, tocType});
        all.insert(all.end(), items_.begin(), items_.end());
        Bytes file = {'T', 'V', 'O', 'M'};
        std::vector<std::uint64_t> offsets;
        for (const auto& item : all) {
            offsets.push_back(file.size());
            if (!immediate(item)) file.insert(file.end(), item.value.begin(), item.value.end());
        }
        Bytes toc;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& item = all[i];
            if (major_ == 1) {
                // 1.0d4 tables have no reference-list entries.
                if (item.referenceList) continue;
                putUnsigned(toc, item.object, 4, order_);
                putUnsigned(toc, item.property, 4, order_);
                putUnsigned(toc, item.type, 4, order_);
                if (immediate(item)) {
                    Bytes field = item.value;
                    field.resize(4, 0);
                    toc.insert(toc.end(), field.begin(), field.end());
                } else {
                    putUnsigned(toc, offsets[i], 4, order_);
                }
                putUnsigned(toc, item.value.size(), 4, order_);
                putUnsigned(toc, 0, 2, order_);
                putUnsigned(toc, immediate(item) ? 1 : 0, 2, order_);
                continue;
            }
            const bool sameObject = i > 0 && all[i - 1].object == item.object;
            const bool sameProperty = sameObject && all[i - 1].property == item.property;
            if (!sameObject) {
                toc.push_back(1);
                putUnsigned(toc, item.object, 4, order_);
                putUnsigned(toc, item.property, 4, order_);
                putUnsigned(toc, item.type, 4, order_);
            } else if (!sameProperty) {
                toc.push_back(2);
                putUnsigned(toc, item.property, 4, order_);
                putUnsigned(toc, item.type, 4, order_);
            } else if (all[i - 1].type != item.type) {
                toc.push_back(3);
                putUnsigned(toc, item.type, 4, order_);
            }
            if (item.referenceList) {
                toc.push_back(15);
                putUnsigned(toc, item.recorder, 4, order_);
            } else if (immediate(item)) {
                toc.push_back(static_cast<std::uint8_t>(9 + item.value.size()));
                if (!item.value.empty()) {
                    Bytes payload = item.value;
                    payload.resize(4, 0);
                    toc.insert(toc.end(), payload.begin(), payload.end());
                }
            } else {
                toc.push_back(5);
                putUnsigned(toc, offsets[i], 4, order_);
                putUnsigned(toc, item.value.size(), 4, order_);
            }
        }
        const std::uint64_t tocOffset = file.size();
        file.insert(file.end(), toc.begin(), toc.end());
        appendFooter(file, tocOffset, toc.size());
        return file;
    }

    // The label: magic bytes, flags (the little-endian flag pair where it applies),
    // the encoding ('II' or 'MM', version 1.0d4) or the table's block size in
    // units of 1024 bytes (1.0d5), major and minor version, table offset and size.
    void appendFooter(Bytes& file, std::uint64_t tocOffset, std::uint64_t tocSize, std::uint16_t minor = 0) const {
        const Bytes magic = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
        file.insert(file.end(), magic.begin(), magic.end());
        putUnsigned(file, order_ == OMFByteOrder::little ? 0x0101 : 0, 2, order_);
        if (major_ == 1) {
            const std::uint8_t mark = order_ == OMFByteOrder::little ? 'I' : 'M';
            file.insert(file.end(), {mark, mark});
        } else {
            putUnsigned(file, 1, 2, order_);
        }
        putUnsigned(file, static_cast<std::uint64_t>(major_), 2, order_);
        putUnsigned(file, minor, 2, order_);
        putUnsigned(file, tocOffset, 4, order_);
        putUnsigned(file, tocSize, 4, order_);
    }

    void seedObjects(std::uint32_t next) { nextObjectHint_ = next; }

private:
    static bool immediate(const Item& item) { return !item.referenceList && item.value.size() <= 4; }

    std::uint32_t globalName(std::map<std::string, std::uint32_t>& names, const std::string& name, std::uint32_t nameProperty) {
        auto it = names.find(name);
        if (it != names.end()) return it->second;
        const std::uint32_t id = nextNameObject_++;
        names[name] = id;
        items_.push_back({id, nameProperty, text(name), false, 21});  // 7-bit ASCII
        return id;
    }

    OMFByteOrder order_;
    int major_;
    std::uint32_t nextNameObject_ = firstNameObject;
    std::uint32_t nextObjectHint_ = firstUserObject;
    std::map<std::string, std::uint32_t> properties_;
    std::map<std::string, std::uint32_t> types_;
    std::vector<Item> items_;
};

inline void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarvello::omftest
