#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFRational.h"
#include "TarvelloOMFHelper/Reader/BentoContainer.h"

namespace tarvello {

struct OMFUID {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    static constexpr OMFUID zero() { return {}; }
    std::string text() const;
    friend auto operator<=>(const OMFUID&, const OMFUID&) = default;
};

struct OMFRationalValue {
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
    AAFRational aaf() const;
    friend bool operator==(const OMFRationalValue&, const OMFRationalValue&) = default;
};

using OMFNames = std::vector<std::string>;

// The OMF 2.x object model over a Bento container. Typed reads never fail: a
// missing, unreadable or ill-sized value reads as absent.
class OMFDocument {
public:
    explicit OMFDocument(const std::filesystem::path& url);

    const std::filesystem::path& url() const { return url_; }
    const BentoContainer& bento() const { return bento_; }
    OMFByteOrder byteOrder() const { return byteOrder_; }
    std::uint32_t headerObject() const { return headerObject_; }

    std::optional<OMFBytes> raw(std::uint32_t object, const OMFNames& names, std::int64_t limit) const;
    std::optional<std::string> classID(std::uint32_t object) const;
    std::optional<std::string> string(std::uint32_t object, const OMFNames& names) const;
    std::optional<std::int16_t> int16(std::uint32_t object, const OMFNames& names) const;
    std::optional<std::int32_t> int32(std::uint32_t object, const OMFNames& names) const;
    std::optional<std::uint32_t> uint32(std::uint32_t object, const OMFNames& names) const;
    std::optional<std::int64_t> int64(std::uint32_t object, const OMFNames& names) const;
    std::optional<OMFRationalValue> rational(std::uint32_t object, const OMFNames& names) const;
    std::optional<OMFUID> uid(std::uint32_t object, const OMFNames& names) const;
    std::optional<std::uint32_t> objectRef(std::uint32_t object, const OMFNames& names) const;
    std::vector<std::uint32_t> objectRefs(std::uint32_t object, const OMFNames& names) const;

    std::vector<std::uint32_t> objects(const std::string& classCode) const;
    std::map<OMFUID, std::uint32_t> mobMap() const;
    std::map<OMFUID, std::uint32_t> mediaDataMap() const;

private:
    template <typename Value, typename Decode>
    std::optional<Value> firstDecoded(std::uint32_t object, const OMFNames& names, std::int64_t limit, Decode decode) const;
    // A value, or nothing when it is absent or cannot be read.
    std::optional<OMFBytes> quietValue(std::uint32_t object, const std::string& name, std::int64_t limit) const;
    std::uint32_t referencedObject(std::uint32_t object, const std::string& name, std::uint32_t key) const;
    std::map<OMFUID, std::uint32_t> uidMap(const std::vector<std::string>& classes, const std::string& property) const;

    std::filesystem::path url_;
    BentoContainer bento_;
    OMFByteOrder byteOrder_;
    std::uint32_t headerObject_ = 0;
    mutable std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> referenceMaps_;
};

}  // namespace tarvello
