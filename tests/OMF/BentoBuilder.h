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

class BentoBuilder {
public:
    struct Item {
        std::uint32_t object;
        std::uint32_t property;
        Bytes value;
        bool referenceList = false;
    };

    explicit BentoBuilder(OMFByteOrder order = OMFByteOrder::little, int major = 2) : order_(order), major_(major) {}

    OMFByteOrder order() const { return order_; }

    // The object that names a property (its value under property 24).
    std::uint32_t property(const std::string& name) {
        auto it = properties_.find(name);
        if (it != properties_.end()) return it->second;
        const std::uint32_t id = nextNameObject_++;
        properties_[name] = id;
        Bytes text(name.begin(), name.end());
        text.push_back(0);
        items_.push_back({id, 24, text});
        return id;
    }

    void add(std::uint32_t object, const std::string& name, Bytes value) {
        items_.push_back({object, property(name), std::move(value)});
    }
    // A value split into two segments, to show that values are joined.
    void addSplit(std::uint32_t object, const std::string& name, const Bytes& value, std::size_t at) {
        const std::uint32_t id = property(name);
        items_.push_back({object, id, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(at))});
        items_.push_back({object, id, Bytes(value.begin() + static_cast<std::ptrdiff_t>(at), value.end())});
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

    // The whole file: a small lead-in, the values, the table of contents and the footer.
    Bytes build() const {
        Bytes file = {'T', 'V', 'O', 'M'};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const auto& item : items_) {
            ranges.emplace_back(file.size(), item.value.size());
            file.insert(file.end(), item.value.begin(), item.value.end());
        }
        Bytes toc;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const auto& item = items_[i];
            if (major_ == 1) {
                putUnsigned(toc, item.object, 4, order_);
                putUnsigned(toc, item.property, 4, order_);
                putUnsigned(toc, 1, 4, order_);
                putUnsigned(toc, ranges[i].first, 4, order_);
                putUnsigned(toc, ranges[i].second, 4, order_);
                putUnsigned(toc, 0, 2, order_);
                putUnsigned(toc, 0, 2, order_);
            } else {
                toc.push_back(1);
                putUnsigned(toc, item.object, 4, order_);
                putUnsigned(toc, item.property, 4, order_);
                putUnsigned(toc, 1, 4, order_);
                if (item.referenceList) {
                    toc.push_back(15);
                    putUnsigned(toc, 7, 4, order_);
                } else if (item.value.size() <= 4 && !item.value.empty()) {
                    toc.push_back(static_cast<std::uint8_t>(9 + item.value.size()));
                    Bytes payload = item.value;
                    payload.resize(4, 0);
                    toc.insert(toc.end(), payload.begin(), payload.end());
                } else {
                    toc.push_back(5);
                    putUnsigned(toc, ranges[i].first, 4, order_);
                    putUnsigned(toc, ranges[i].second, 4, order_);
                }
            }
        }
        const std::uint64_t tocOffset = file.size();
        file.insert(file.end(), toc.begin(), toc.end());
        appendFooter(file, tocOffset, toc.size());
        return file;
    }

    void appendFooter(Bytes& file, std::uint64_t tocOffset, std::uint64_t tocSize, std::uint16_t minor = 0) const {
        const Bytes magic = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
        file.insert(file.end(), magic.begin(), magic.end());
        putUnsigned(file, 0, 2, order_);
        putUnsigned(file, 1, 2, order_);  // blocks of 1024 bytes
        putUnsigned(file, static_cast<std::uint64_t>(major_), 2, order_);
        putUnsigned(file, minor, 2, order_);
        putUnsigned(file, tocOffset, 4, order_);
        putUnsigned(file, tocSize, 4, order_);
    }

private:
    OMFByteOrder order_;
    int major_;
    std::uint32_t nextNameObject_ = 1;
    std::map<std::string, std::uint32_t> properties_;
    std::vector<Item> items_;
};

inline void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarvello::omftest
