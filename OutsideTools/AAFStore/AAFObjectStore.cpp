#include "OutsideTools/AAFStore/AAFObjectStore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarvello {
namespace {

const std::u16string propertiesName = u"properties";
constexpr std::size_t indexHeaderBytes = 12;

std::uint32_t storeLE32(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset])) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 3])) << 24);
}
std::uint16_t storeLE16(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

void appendLE(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A stored UTF-16 name: even length, one terminating NUL and none before it.
std::optional<std::u16string> storedName(const std::string& bytes, std::size_t offset = 0) {
    if (offset > bytes.size() || (bytes.size() - offset) % 2 != 0 || bytes.size() - offset < 2) return std::nullopt;
    std::u16string name;
    for (std::size_t i = offset; i + 1 < bytes.size(); i += 2) name += static_cast<char16_t>(storeLE16(bytes, i));
    if (name.back() != 0) return std::nullopt;
    name.pop_back();
    if (name.empty() || name.find(u'\0') != std::u16string::npos || name.size() > 31) return std::nullopt;
    return name;
}

[[noreturn]] void storeMalformed(const CompoundFile& file, std::uint32_t object, const std::string& what) {
    throw CompoundFileError("malformed object " + file.pathOf(object) + ": " + what);
}

std::u16string hexKeyName(const std::u16string& base, std::uint32_t key) {
    char text[16];
    std::snprintf(text, sizeof text, "{%x}", key);
    std::u16string name = base;
    for (const char* c = text; *c; ++c) name += static_cast<char16_t>(*c);
    return name;
}

}  // namespace

AAFAUID aafAUID(const char* text) {
    unsigned d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    unsigned long long d5 = 0;
    if (std::sscanf(text, "%8x-%4x-%4x-%4x-%12llx", &d1, &d2, &d3, &d4, &d5) != 5)
        throw std::invalid_argument("not an AUID");
    AAFAUID auid{};
    for (int i = 0; i < 4; ++i) auid[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
    auid[4] = static_cast<std::uint8_t>(d2);
    auid[5] = static_cast<std::uint8_t>(d2 >> 8);
    auid[6] = static_cast<std::uint8_t>(d3);
    auid[7] = static_cast<std::uint8_t>(d3 >> 8);
    auid[8] = static_cast<std::uint8_t>(d4 >> 8);
    auid[9] = static_cast<std::uint8_t>(d4);
    for (int i = 0; i < 6; ++i) auid[10 + i] = static_cast<std::uint8_t>(d5 >> (8 * (5 - i)));
    return auid;
}

std::string aafAUIDText(const AAFAUID& a) {
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", a[3], a[2],
                  a[1], a[0], a[5], a[4], a[7], a[6], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    return text;
}

std::string aafMobIDText(const AAFMobID& mobID) {
    // A reader names mobs by this text at every step down a chain: no formatting per digit.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "urn:smpte:umid:";
    text.reserve(text.size() + 2 * mobID.size() + 7);
    for (std::size_t i = 0; i < mobID.size(); ++i) {
        if (i && i % 4 == 0) text += '.';
        text += digits[mobID[i] >> 4];
        text += digits[mobID[i] & 0xF];
    }
    return text;
}

std::optional<AAFMobID> aafMobIDFromText(const std::string& text) {
    const std::string prefix = "urn:smpte:umid:";
    if (text.size() != prefix.size() + 64 + 7 || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    AAFMobID id{};
    std::size_t at = prefix.size();
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i && i % 4 == 0 && text[at++] != '.') return std::nullopt;
        auto nibble = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int hi = nibble(text[at]), lo = nibble(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        at += 2;
    }
    return id;
}

std::string utf16Value(const std::string& text) {
    std::string out;
    for (char16_t unit : utf16FromUTF8(text)) appendLE(out, unit, 2);
    appendLE(out, 0, 2);
    return out;
}

namespace {
// {01100200-0000-0000-060e-2b3401040101}, the string type, as stored.
const AAFAUID stringTypeAUID = aafAUID("01100200-0000-0000-060e-2b3401040101");
}  // namespace

std::string indirectText(const std::string& text) {
    std::string bytes(1, 0x4C);  // little-endian
    bytes.append(stringTypeAUID.begin(), stringTypeAUID.end());
    return bytes + utf16Value(text);
}

std::optional<std::string> indirectTextValue(const std::string& bytes) {
    if (bytes.size() <= 17) return std::nullopt;
    AAFAUID type;
    std::memcpy(type.data(), bytes.data() + 1, 16);
    if (type != stringTypeAUID) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 17; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        if (unit == 0) break;
        units += unit;
    }
    return utf8FromUTF16(units);
}

// ---- Reading ----

AAFObjectStore::AAFObjectStore(const CompoundFile& file) : file_(file) {}

const AAFAUID& AAFObjectStore::classOf(Object object) const { return file_.entry(object).clsid; }

const std::vector<AAFObjectStore::Property>& AAFObjectStore::properties(Object object) const {
    ++propertyReads_;
    if (auto cached = cache_.find(object); cached != cache_.end()) return cached->second;
    std::vector<Property> parsed;
    const auto& storage = file_.entry(object);
    if (storage.type != CompoundFile::EntryType::storage && storage.type != CompoundFile::EntryType::root)
        storeMalformed(file_, object, "not a storage");
    if (auto stream = file_.child(object, propertiesName)) {
        const std::string bytes = file_.read(*stream, propertiesLimit);
        if (bytes.size() < 4) storeMalformed(file_, object, "properties stream too short");
        if (bytes[0] != 0x4C) storeMalformed(file_, object, "properties stream byte order");
        const std::uint16_t count = storeLE16(bytes, 2);
        if (4 + 6ull * count > bytes.size()) storeMalformed(file_, object, "property count past the end");
        std::size_t value = 4 + 6u * count;
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::size_t at = 4 + 6u * i;
            Property property{storeLE16(bytes, at), storeLE16(bytes, at + 2), {}};
            const std::uint16_t length = storeLE16(bytes, at + 4);
            if (value + length > bytes.size()) storeMalformed(file_, object, "property value past the end");
            property.value = bytes.substr(value, length);
            value += length;
            parsed.push_back(std::move(property));
        }
    }
    return cache_.emplace(object, std::move(parsed)).first->second;
}

const AAFObjectStore::Property* AAFObjectStore::property(Object object, std::uint16_t pid) const {
    for (const auto& p : properties(object))
        if (p.pid == pid) return &p;
    return nullptr;
}

std::optional<AAFObjectStore::Object> AAFObjectStore::storageNamed(Object parent, const std::string& value) const {
    auto name = storedName(value);
    if (!name) storeMalformed(file_, parent, "reference name");
    auto child = file_.child(parent, *name);
    if (!child || file_.entry(*child).type != CompoundFile::EntryType::storage) return std::nullopt;
    return child;
}

std::optional<AAFObjectStore::Object> AAFObjectStore::strongReference(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::strongReference) return std::nullopt;
    auto child = storageNamed(object, p->value);
    if (!child) storeMalformed(file_, object, "strong reference to a missing object");
    return child;
}

std::optional<std::string> AAFObjectStore::indexBytes(Object object, const Property& p) const {
    auto name = storedName(p.value);
    if (!name || name->size() > 25) storeMalformed(file_, object, "collection name");
    auto index = file_.child(object, *name + u" index");
    if (!index || file_.entry(*index).type != CompoundFile::EntryType::stream)
        storeMalformed(file_, object, "collection without its index");
    return file_.read(*index, indexLimit);
}

std::vector<std::pair<std::string, AAFObjectStore::Object>> AAFObjectStore::strongReferenceSet(Object object,
                                                                                               std::uint16_t pid) const {
    std::vector<std::pair<std::string, Object>> elements;
    const Property* p = property(object, pid);
    if (!p || (p->form != AAFStoredForm::strongReferenceVector && p->form != AAFStoredForm::strongReferenceSet))
        return elements;
    const std::string index = *indexBytes(object, *p);
    const bool set = p->form == AAFStoredForm::strongReferenceSet;
    const std::size_t header = indexHeaderBytes + (set ? 3 : 0);
    if (index.size() < header) storeMalformed(file_, object, "index too short");
    const std::uint64_t count = storeLE32(index, 0);
    const std::size_t keySize = set ? static_cast<std::uint8_t>(index[14]) : 0;
    const std::size_t entryBytes = set ? 8 + keySize : 4;
    if (count > (index.size() - header) / entryBytes) storeMalformed(file_, object, "index count past the end");
    const std::u16string base = *storedName(p->value);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = header + static_cast<std::size_t>(i) * entryBytes;
        const std::uint32_t key = storeLE32(index, at);
        auto element = file_.child(object, hexKeyName(base, key));
        if (!element || file_.entry(*element).type != CompoundFile::EntryType::storage)
            storeMalformed(file_, object, "collection element missing");
        elements.emplace_back(set ? index.substr(at + 8, keySize) : std::string(), *element);
    }
    return elements;
}

std::vector<AAFObjectStore::Object> AAFObjectStore::strongReferences(Object object, std::uint16_t pid) const {
    if (auto known = references_.find({object, pid}); known != references_.end()) {
        ++propertyReads_;
        return known->second;
    }
    std::vector<Object> objects;
    for (auto& [key, element] : strongReferenceSet(object, pid)) objects.push_back(element);
    return references_.emplace(std::pair{object, pid}, std::move(objects)).first->second;
}

std::optional<std::string> AAFObjectStore::weakReferenceKey(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::weakReference) return std::nullopt;
    if (p->value.size() < 5) storeMalformed(file_, object, "weak reference too short");
    const std::size_t keySize = static_cast<std::uint8_t>(p->value[4]);
    if (p->value.size() != 5 + keySize) storeMalformed(file_, object, "weak reference key size");
    return p->value.substr(5);
}

std::optional<std::uint32_t> AAFObjectStore::dataStream(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::dataStream) return std::nullopt;
    auto name = storedName(p->value, 1);
    if (!name) storeMalformed(file_, object, "data stream name");
    auto stream = file_.child(object, *name);
    if (!stream || file_.entry(*stream).type != CompoundFile::EntryType::stream)
        storeMalformed(file_, object, "data stream missing");
    return stream;
}

std::optional<std::int64_t> AAFObjectStore::signedValue(const std::string& bytes, std::size_t offset, std::size_t width) {
    if (offset + width > bytes.size() || width == 0 || width > 8) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[offset + i])) << (8 * i);
    if (width < 8 && (value >> (8 * width - 1)) & 1) value |= ~0ull << (8 * width);
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> AAFObjectStore::integer(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data) return std::nullopt;
    const std::size_t width = p->value.size();
    if (width != 1 && width != 2 && width != 4 && width != 8) return std::nullopt;
    return signedValue(p->value, 0, width);
}

std::optional<std::pair<std::int32_t, std::int32_t>> AAFObjectStore::rational(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data || p->value.size() != 8) return std::nullopt;
    return std::pair{static_cast<std::int32_t>(*signedValue(p->value, 0, 4)), static_cast<std::int32_t>(*signedValue(p->value, 4, 4))};
}

std::optional<std::string> AAFObjectStore::string(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data || p->value.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i + 1 < p->value.size(); i += 2) {
        const char16_t unit = storeLE16(p->value, i);
        if (unit == 0) break;
        units += unit;
    }
    return utf8FromUTF16(units);
}

std::optional<AAFAUID> AAFObjectStore::auid(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data || p->value.size() != 16) return std::nullopt;
    AAFAUID value;
    std::memcpy(value.data(), p->value.data(), 16);
    return value;
}

std::optional<AAFMobID> AAFObjectStore::mobID(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data || p->value.size() != 32) return std::nullopt;
    AAFMobID value;
    std::memcpy(value.data(), p->value.data(), 32);
    return value;
}

std::optional<bool> AAFObjectStore::boolean(Object object, std::uint16_t pid) const {
    const Property* p = property(object, pid);
    if (!p || p->form != AAFStoredForm::data || p->value.size() != 1) return std::nullopt;
    return p->value[0] != 0;
}

}  // namespace tarvello
