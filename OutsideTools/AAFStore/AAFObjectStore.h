#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OutsideTools/AAFStore/CompoundFile.h"

namespace tarvello {

using AAFAUID = std::array<std::uint8_t, 16>;
using AAFMobID = std::array<std::uint8_t, 32>;

// How a property's value is kept.
namespace AAFStoredForm {
inline constexpr std::uint16_t data = 0x82;
inline constexpr std::uint16_t dataStream = 0x42;
inline constexpr std::uint16_t strongReference = 0x22;
inline constexpr std::uint16_t strongReferenceVector = 0x32;
inline constexpr std::uint16_t strongReferenceSet = 0x3A;
inline constexpr std::uint16_t weakReference = 0x02;
inline constexpr std::uint16_t weakReferenceVector = 0x12;
inline constexpr std::uint16_t weakReferenceSet = 0x1A;
}  // namespace AAFStoredForm

// "{0d010101-0101-2f00-060e-2b3402060101}" as the 16 bytes a directory entry holds.
AAFAUID aafAUID(const char* text);
std::string aafAUIDText(const AAFAUID& auid);
std::string aafMobIDText(const AAFMobID& mobID);
// The inverse of aafMobIDText; none for any other text.
std::optional<AAFMobID> aafMobIDFromText(const std::string& text);

// The objects of an AAF file as its storages keep them: each object a storage
// whose class is the storage's class id and whose properties are its
// "properties" stream. Every count, length and name read is checked against
// the stream it comes from.
class AAFObjectStore {
public:
    struct Property {
        std::uint16_t pid = 0;
        std::uint16_t form = 0;
        std::string value;
    };
    // An object is the directory entry of its storage.
    using Object = std::uint32_t;

    static constexpr std::uint64_t propertiesLimit = 16u << 20;
    static constexpr std::uint64_t indexLimit = 64u << 20;

    explicit AAFObjectStore(const CompoundFile& file);

    const CompoundFile& file() const { return file_; }
    Object root() const { return CompoundFile::rootEntry; }
    // The header and the meta-dictionary, the root's two objects.
    std::optional<Object> header() const { return strongReference(root(), 0x0002); }
    std::optional<Object> metaDictionary() const { return strongReference(root(), 0x0001); }

    const AAFAUID& classOf(Object object) const;
    const std::vector<Property>& properties(Object object) const;
    const Property* property(Object object, std::uint16_t pid) const;

    std::optional<Object> strongReference(Object object, std::uint16_t pid) const;
    // A vector's elements in order, or a set's in index order.
    std::vector<Object> strongReferences(Object object, std::uint16_t pid) const;
    // The set's elements by their keys.
    std::vector<std::pair<std::string, Object>> strongReferenceSet(Object object, std::uint16_t pid) const;
    // The key of a weak reference (a definition's AUID, a mob's id).
    std::optional<std::string> weakReferenceKey(Object object, std::uint16_t pid) const;
    // The stream a data-stream property names.
    std::optional<std::uint32_t> dataStream(Object object, std::uint16_t pid) const;

    std::optional<std::int64_t> integer(Object object, std::uint16_t pid) const;
    std::optional<std::pair<std::int32_t, std::int32_t>> rational(Object object, std::uint16_t pid) const;
    std::optional<std::string> string(Object object, std::uint16_t pid) const;
    std::optional<AAFAUID> auid(Object object, std::uint16_t pid) const;
    std::optional<AAFMobID> mobID(Object object, std::uint16_t pid) const;
    std::optional<bool> boolean(Object object, std::uint16_t pid) const;

    // How often an object's properties were asked for: what a read costs, whatever it takes from the cache.
    std::uint64_t propertyReads() const { return propertyReads_; }

    // Little-endian readers of a value's bytes; nothing when it is too short.
    static std::optional<std::int64_t> signedValue(const std::string& bytes, std::size_t offset, std::size_t width);

private:
    std::optional<Object> storageNamed(Object parent, const std::string& utf16Name) const;
    std::optional<std::string> indexBytes(Object object, const Property& property) const;

    const CompoundFile& file_;
    mutable std::map<Object, std::vector<Property>> cache_;
    // Each collection's elements, found once: a reader walks the same mobs' slots for every clip that plays them.
    mutable std::map<std::pair<Object, std::uint16_t>, std::vector<Object>> references_;
    mutable std::uint64_t propertyReads_ = 0;
};

std::string utf16Value(const std::string& text);
// A tagged value's indirect text: the string type's AUID and the UTF-16 text.
std::string indirectText(const std::string& text);
// The text of an indirect value of the string type; none for any other type.
std::optional<std::string> indirectTextValue(const std::string& bytes);

}  // namespace tarvello

#include "OutsideTools/AAFStore/AAFObjectWriter.h"
