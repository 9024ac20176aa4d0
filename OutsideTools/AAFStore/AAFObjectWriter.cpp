#include "OutsideTools/AAFStore/AAFObjectWriter.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "OutsideTools/AAFStore/AAFWriterModel.h"

namespace tarvello {
namespace {

void putLittleEndian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::shared_ptr<AAFObjectWriter::Object> AAFObjectWriter::rootObject() {
    auto object = std::make_shared<Object>();
    object->storage = 0;
    file_.setCLSID(0, AAFWriterModel::rootClass);
    objects_.push_back(object);
    return object;
}

std::shared_ptr<AAFObjectWriter::Object> AAFObjectWriter::make(std::uint32_t parent, const std::string& name,
                                                               const AAFAUID& classID) {
    auto object = std::make_shared<Object>();
    object->storage = file_.addStorage(parent, utf16FromUTF8(name), classID);
    objects_.push_back(object);
    if (std::find(classes_.begin(), classes_.end(), classID) == classes_.end()) classes_.push_back(classID);
    return object;
}

void AAFObjectWriter::setData(Object& object, std::uint16_t pid, std::string bytes) {
    // A property's size is stored in 16 bits: a longer value would shift every
    // value after it in the object, and readers would read them wrong.
    if (bytes.size() > 0xFFFF)
        throw std::length_error("a value of " + std::to_string(bytes.size()) + " bytes is more than one AAF property holds");
    object.entries.emplace_back(pid, AAFStoredForm::data);
    object.values.push_back(std::move(bytes));
}

void AAFObjectWriter::setString(Object& object, std::uint16_t pid, const std::string& text) {
    setData(object, pid, utf16Value(text));
}

void AAFObjectWriter::setInt(Object& object, std::uint16_t pid, std::int64_t value, std::size_t width) {
    std::string bytes;
    putLittleEndian(bytes, static_cast<std::uint64_t>(value), width);
    setData(object, pid, bytes);
}

void AAFObjectWriter::setRational(Object& object, std::uint16_t pid, std::int32_t numerator, std::int32_t denominator) {
    std::string bytes;
    putLittleEndian(bytes, static_cast<std::uint32_t>(numerator), 4);
    putLittleEndian(bytes, static_cast<std::uint32_t>(denominator), 4);
    setData(object, pid, bytes);
}

void AAFObjectWriter::setAUID(Object& object, std::uint16_t pid, const AAFAUID& auid) {
    setData(object, pid, std::string(auid.begin(), auid.end()));
}

void AAFObjectWriter::setMobID(Object& object, std::uint16_t pid, const AAFMobID& mobID) {
    setData(object, pid, std::string(mobID.begin(), mobID.end()));
}

std::uint16_t AAFObjectWriter::tagOf(const std::vector<std::uint16_t>& target) {
    auto at = std::find(referenced_.begin(), referenced_.end(), target);
    if (at == referenced_.end()) at = referenced_.insert(referenced_.end(), target);
    return static_cast<std::uint16_t>(at - referenced_.begin());
}

void AAFObjectWriter::setWeakReference(Object& object, std::uint16_t pid, std::uint16_t keyPid, const std::string& key) {
    auto target = AAFWriterModel::targetOf(pid);
    if (!target) throw std::invalid_argument("no collection is known for the weak reference " + std::to_string(pid));
    setWeakReference(object, pid, *target, keyPid, key);
}

void AAFObjectWriter::setWeakReference(Object& object, std::uint16_t pid, const std::vector<std::uint16_t>& target,
                                       std::uint16_t keyPid, const std::string& key) {
    std::string bytes;
    putLittleEndian(bytes, tagOf(target), 2);
    putLittleEndian(bytes, keyPid, 2);
    bytes += static_cast<char>(key.size());
    bytes += key;
    object.entries.emplace_back(pid, AAFStoredForm::weakReference);
    object.values.push_back(std::move(bytes));
}

void AAFObjectWriter::setWeakReferences(Object& object, std::uint16_t pid, const std::string& name,
                                        const std::vector<std::uint16_t>& target, std::uint16_t keyPid,
                                        const std::vector<std::string>& keys, bool set) {
    for (const auto& key : keys)
        if (key.size() != keys.front().size() || key.size() > 255)
            throw std::invalid_argument("the keys of one collection have one size");
    object.entries.emplace_back(pid, set ? AAFStoredForm::weakReferenceSet : AAFStoredForm::weakReferenceVector);
    object.values.push_back(utf16Value(name));
    std::string index;
    putLittleEndian(index, keys.size(), 4);
    putLittleEndian(index, tagOf(target), 2);
    putLittleEndian(index, keyPid, 2);
    index += static_cast<char>(keys.empty() ? 0 : keys.front().size());
    for (const auto& key : keys) index += key;
    file_.addStream(object.storage, utf16FromUTF8(name + " index"), std::move(index));
}

std::shared_ptr<AAFObjectWriter::Object> AAFObjectWriter::addStrong(Object& object, std::uint16_t pid,
                                                                    const std::string& name, const AAFAUID& classID) {
    object.entries.emplace_back(pid, AAFStoredForm::strongReference);
    object.values.push_back(utf16Value(name));
    return make(object.storage, name, classID);
}

std::vector<std::shared_ptr<AAFObjectWriter::Object>> AAFObjectWriter::addStrongVector(
    Object& object, std::uint16_t pid, const std::string& name, const std::vector<AAFAUID>& classes) {
    object.entries.emplace_back(pid, AAFStoredForm::strongReferenceVector);
    object.values.push_back(utf16Value(name));
    std::string index;
    putLittleEndian(index, classes.size(), 4);
    putLittleEndian(index, classes.size(), 4);
    putLittleEndian(index, 0xFFFFFFFFu, 4);
    std::vector<std::shared_ptr<Object>> elements;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        putLittleEndian(index, i, 4);
        char key[24];
        std::snprintf(key, sizeof key, "{%zx}", i);
        elements.push_back(make(object.storage, name + key, classes[i]));
    }
    file_.addStream(object.storage, utf16FromUTF8(name + " index"), std::move(index));
    return elements;
}

std::vector<std::shared_ptr<AAFObjectWriter::Object>> AAFObjectWriter::addStrongSet(
    Object& object, std::uint16_t pid, const std::string& name, const std::vector<AAFAUID>& classes,
    std::uint16_t keyPid, const std::vector<std::string>& keys) {
    object.entries.emplace_back(pid, AAFStoredForm::strongReferenceSet);
    object.values.push_back(utf16Value(name));
    std::string index;
    putLittleEndian(index, classes.size(), 4);
    putLittleEndian(index, classes.size(), 4);
    putLittleEndian(index, 0xFFFFFFFFu, 4);
    putLittleEndian(index, keyPid, 2);
    index += static_cast<char>(keys.empty() ? 0 : keys.front().size());
    std::vector<std::shared_ptr<Object>> elements;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        putLittleEndian(index, i, 4);
        putLittleEndian(index, 1, 4);
        index += keys.at(i);
        char key[24];
        std::snprintf(key, sizeof key, "{%zx}", i);
        elements.push_back(make(object.storage, name + key, classes[i]));
    }
    file_.addStream(object.storage, utf16FromUTF8(name + " index"), std::move(index));
    return elements;
}

void AAFObjectWriter::setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::string bytes) {
    object.entries.emplace_back(pid, AAFStoredForm::dataStream);
    object.values.push_back(std::string(1, 0x55) + utf16Value(name));
    file_.addStream(object.storage, utf16FromUTF8(name), std::move(bytes));
}

void AAFObjectWriter::setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::uint64_t size,
                                    CompoundFileWriter::Fill fill) {
    object.entries.emplace_back(pid, AAFStoredForm::dataStream);
    object.values.push_back(std::string(1, 0x55) + utf16Value(name));
    file_.addStream(object.storage, utf16FromUTF8(name), size, std::move(fill));
}

void AAFObjectWriter::setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::uint64_t size,
                                    CompoundFileWriter::Source source) {
    object.entries.emplace_back(pid, AAFStoredForm::dataStream);
    object.values.push_back(std::string(1, 0x55) + utf16Value(name));
    file_.addStream(object.storage, utf16FromUTF8(name), size, std::move(source));
}

std::vector<AAFAUID> AAFObjectWriter::classesUsed() const { return classes_; }

void AAFObjectWriter::finish() {
    if (!referenced_.empty()) {
        // The paths in tag order, each ended by a zero.
        std::string table(1, 0x4C);
        std::size_t pids = 0;
        for (const auto& path : referenced_) pids += path.size() + 1;
        putLittleEndian(table, referenced_.size(), 2);
        putLittleEndian(table, pids, 4);
        for (const auto& path : referenced_) {
            for (std::uint16_t pid : path) putLittleEndian(table, pid, 2);
            putLittleEndian(table, 0, 2);
        }
        file_.addStream(0, u"referenced properties", std::move(table));
    }
    for (const auto& object : objects_) {
        std::string bytes;
        bytes += static_cast<char>(0x4C);
        bytes += static_cast<char>(0x20);
        putLittleEndian(bytes, object->entries.size(), 2);
        for (std::size_t i = 0; i < object->entries.size(); ++i) {
            putLittleEndian(bytes, object->entries[i].first, 2);
            putLittleEndian(bytes, object->entries[i].second, 2);
            putLittleEndian(bytes, object->values[i].size(), 2);
        }
        for (const auto& value : object->values) bytes += value;
        file_.addStream(object->storage, u"properties", std::move(bytes));
    }
    objects_.clear();
}

}  // namespace tarvello
