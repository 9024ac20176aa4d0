#include "TarvelloOMFHelper/Reader/OMFDocument.h"

#include <cstdio>

namespace tarvello {
namespace {

constexpr const char* classProperty = "OMFI:OOBJ:ObjClass";

bool isControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0); }

void appendUTF8(std::string& text, char32_t scalar) {
    if (scalar < 0x80) {
        text += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        text += static_cast<char>(0xC0 | (scalar >> 6));
        text += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        text += static_cast<char>(0xE0 | (scalar >> 12));
        text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (scalar >> 18));
        text += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// UTF-16 in the given order, with control characters trimmed from both ends;
// nothing for an odd length or an unpaired surrogate.
std::optional<std::string> decodeUTF16(const OMFBytes& bytes, OMFByteOrder order) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t unit = order == OMFByteOrder::big ? (char32_t{bytes[i]} << 8) | bytes[i + 1]
                                                   : (char32_t{bytes[i + 1]} << 8) | bytes[i];
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            char32_t low = order == OMFByteOrder::big ? (char32_t{bytes[i + 2]} << 8) | bytes[i + 3]
                                                      : (char32_t{bytes[i + 3]} << 8) | bytes[i + 2];
            if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
            scalars.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            return std::nullopt;
        } else {
            scalars.push_back(unit);
        }
    }
    std::size_t first = 0, last = scalars.size();
    while (first < last && isControl(scalars[first])) ++first;
    while (last > first && isControl(scalars[last - 1])) --last;
    std::string text;
    for (std::size_t i = first; i < last; ++i) appendUTF8(text, scalars[i]);
    return text;
}

}  // namespace

std::string OMFUID::text() const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08X-%08X-%08X", a, b, c);
    return buffer;
}

AAFRational OMFRationalValue::aaf() const {
    if (denominator == 0) return AAFRational::zero;
    return AAFRational(numerator, denominator);
}

OMFDocument::OMFDocument(const std::filesystem::path& url) : url_(url), bento_(url) {
    if (!bento_.propertyID(classProperty))
        throw OMFIOError::unsupported("not an OMF 2.x object model (OMFI:OOBJ:ObjClass registry entry missing)");
    std::optional<std::uint32_t> header;
    for (std::uint32_t object : bento_.objectIDs()) {
        if (classID(object) == "HEAD") {
            header = object;
            break;
        }
    }
    if (!header) throw OMFIOError::malformed("OMF HEAD object not found");
    headerObject_ = *header;
    auto order = bento_.valueData(headerObject_, "OMFI:HEAD:ByteOrder", 8);
    byteOrder_ = bento_.footer().byteOrder;
    if (order && order->size() >= 2) {
        if ((*order)[0] == 'M' && (*order)[1] == 'M') byteOrder_ = OMFByteOrder::big;
        if ((*order)[0] == 'I' && (*order)[1] == 'I') byteOrder_ = OMFByteOrder::little;
    }
}

std::optional<OMFBytes> OMFDocument::raw(std::uint32_t object, const OMFNames& names, std::int64_t limit) const {
    for (const auto& name : names) {
        if (auto value = bento_.valueData(object, name, limit)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> OMFDocument::classID(std::uint32_t object) const {
    try {
        auto value = bento_.valueData(object, classProperty, 16);
        if (!value) return std::nullopt;
        return OMFRead::asciiCString(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OMFBytes> OMFDocument::quietValue(std::uint32_t object, const std::string& name, std::int64_t limit) const {
    try {
        return bento_.valueData(object, name, limit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename Value, typename Decode>
std::optional<Value> OMFDocument::firstDecoded(std::uint32_t object, const OMFNames& names, std::int64_t limit,
                                               Decode decode) const {
    for (const auto& name : names) {
        auto value = quietValue(object, name, limit);
        if (!value || value->empty()) continue;
        if (std::optional<Value> decoded = decode(*value)) return decoded;
    }
    return std::nullopt;
}

std::optional<std::string> OMFDocument::string(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<std::string>(object, names, 1048576, [&](const OMFBytes& bytes) -> std::optional<std::string> {
        std::string text;
        bool decoded = false;
        if (bytes.size() >= 4) {
            int zeros = 0;
            for (std::size_t i = 1; i < std::min<std::size_t>(bytes.size(), 64); i += 2) zeros += bytes[i] == 0 ? 1 : 0;
            if (zeros >= 2) {
                if (auto utf16 = decodeUTF16(bytes, byteOrder_)) {
                    text = std::move(*utf16);
                    decoded = true;
                }
            }
        }
        if (!decoded) text = OMFRead::asciiCString(bytes);
        if (text.empty()) return std::nullopt;
        return text;
    });
}

std::optional<std::int16_t> OMFDocument::int16(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<std::int16_t>(object, names, 8, [&](const OMFBytes& bytes) -> std::optional<std::int16_t> {
        if (bytes.size() == 1) return static_cast<std::int16_t>(bytes[0]);
        return static_cast<std::int16_t>(OMFRead::u16(bytes, 0, byteOrder_));
    });
}

std::optional<std::int32_t> OMFDocument::int32(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<std::int32_t>(object, names, 8, [&](const OMFBytes& bytes) -> std::optional<std::int32_t> {
        if (bytes.size() >= 4) return OMFRead::i32(bytes, 0, byteOrder_);
        if (bytes.size() >= 2) return static_cast<std::int16_t>(OMFRead::u16(bytes, 0, byteOrder_));
        return std::nullopt;
    });
}

std::optional<std::uint32_t> OMFDocument::uint32(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<std::uint32_t>(object, names, 8, [&](const OMFBytes& bytes) -> std::optional<std::uint32_t> {
        if (bytes.size() >= 4) return OMFRead::u32(bytes, 0, byteOrder_);
        return std::nullopt;
    });
}

std::optional<std::int64_t> OMFDocument::int64(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<std::int64_t>(object, names, 16, [&](const OMFBytes& bytes) -> std::optional<std::int64_t> {
        if (bytes.size() >= 8) return OMFRead::i64(bytes, 0, byteOrder_);
        if (bytes.size() >= 4) return OMFRead::i32(bytes, 0, byteOrder_);
        return std::nullopt;
    });
}

std::optional<OMFRationalValue> OMFDocument::rational(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<OMFRationalValue>(object, names, 16, [&](const OMFBytes& bytes) -> std::optional<OMFRationalValue> {
        if (bytes.size() < 8) return std::nullopt;
        OMFRationalValue value{OMFRead::i32(bytes, 0, byteOrder_), OMFRead::i32(bytes, 4, byteOrder_)};
        if (value.denominator == 0) return std::nullopt;
        return value;
    });
}

std::optional<OMFUID> OMFDocument::uid(std::uint32_t object, const OMFNames& names) const {
    return firstDecoded<OMFUID>(object, names, 32, [&](const OMFBytes& bytes) -> std::optional<OMFUID> {
        if (bytes.size() < 12) return std::nullopt;
        return OMFUID{OMFRead::u32(bytes, 0, byteOrder_), OMFRead::u32(bytes, 4, byteOrder_), OMFRead::u32(bytes, 8, byteOrder_)};
    });
}

// Object IDs inside values are written by the container layer, so they follow
// its byte order even where the header declares another one for the values
// themselves; an array's element count is an OMF value and follows the header.
std::optional<std::uint32_t> OMFDocument::objectRef(std::uint32_t object, const OMFNames& names) const {
    const OMFByteOrder containerOrder = bento_.footer().byteOrder;
    for (const auto& name : names) {
        auto value = quietValue(object, name, 32);
        if (!value || value->size() < 4) continue;
        const std::uint32_t reference = referencedObject(object, name, OMFRead::u32(*value, 0, containerOrder));
        if (reference != 0) return reference;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> OMFDocument::objectRefs(std::uint32_t object, const OMFNames& names) const {
    const OMFByteOrder containerOrder = bento_.footer().byteOrder;
    for (const auto& name : names) {
        auto value = quietValue(object, name, 16777216);
        if (!value || value->size() < 4) continue;
        const OMFBytes& bytes = *value;
        std::vector<std::uint32_t> references;
        const std::size_t count = OMFRead::u16(bytes, 0, byteOrder_);
        if (bytes.size() == 4 * count + 2) {
            for (std::size_t i = 0; i < count; ++i)
                references.push_back(OMFRead::u32(bytes, static_cast<std::int64_t>(2 + 4 * i), containerOrder));
        } else if (bytes.size() % 4 == 0) {
            for (std::size_t at = 0; at < bytes.size(); at += 4)
                references.push_back(OMFRead::u32(bytes, static_cast<std::int64_t>(at), containerOrder));
        }
        if (references.empty()) continue;
        for (auto& reference : references) reference = referencedObject(object, name, reference);
        return references;
    }
    return {};
}

// A value's references are keys; a recording object, when the value names one,
// maps each key to its object. Without a recording object, or for a key it
// does not list, the key is the object's ID, as OMF writers store them.
std::uint32_t OMFDocument::referencedObject(std::uint32_t object, const std::string& name, std::uint32_t key) const {
    const auto recorder = bento_.referenceRecorder(object, name);
    if (!recorder || key == 0) return key;
    auto known = referenceMaps_.find(*recorder);
    if (known == referenceMaps_.end()) {
        std::map<std::uint32_t, std::uint32_t> pairs;
        try {
            if (auto list = bento_.valueData(*recorder, BentoContainer::objectReferencesProperty, 16777216)) {
                const OMFByteOrder order = bento_.footer().byteOrder;
                for (std::size_t at = 0; at + 8 <= list->size(); at += 8)
                    pairs.emplace(OMFRead::u32(*list, static_cast<std::int64_t>(at), order),
                                  OMFRead::u32(*list, static_cast<std::int64_t>(at + 4), order));
            }
        } catch (const std::exception&) {
            // An unreadable list maps nothing; the keys stand for themselves.
        }
        known = referenceMaps_.emplace(*recorder, std::move(pairs)).first;
    }
    auto mapped = known->second.find(key);
    return mapped == known->second.end() ? key : mapped->second;
}

std::vector<std::uint32_t> OMFDocument::objects(const std::string& classCode) const {
    std::vector<std::uint32_t> found;
    for (std::uint32_t object : bento_.objectIDs()) {
        if (classID(object) == classCode) found.push_back(object);
    }
    return found;
}

std::map<OMFUID, std::uint32_t> OMFDocument::uidMap(const std::vector<std::string>& classes, const std::string& property) const {
    std::map<OMFUID, std::uint32_t> map;
    for (std::uint32_t object : bento_.objectIDs()) {
        auto kind = classID(object);
        if (!kind || std::find(classes.begin(), classes.end(), *kind) == classes.end()) continue;
        if (auto id = uid(object, {property})) map[*id] = object;
    }
    return map;
}

std::map<OMFUID, std::uint32_t> OMFDocument::mobMap() const {
    return uidMap({"CMOB", "MMOB", "SMOB", "TMOB", "MDES"}, "OMFI:MOBJ:MobID");
}

std::map<OMFUID, std::uint32_t> OMFDocument::mediaDataMap() const {
    return uidMap({"WAVE", "AIFC", "TIFF", "IDAT", "JPEG", "MDAT"}, "OMFI:MDAT:MobID");
}

}  // namespace tarvello
