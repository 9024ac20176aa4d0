#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OutsideTools/AAFStore/AAFObjectStore.h"
#include "OutsideTools/AAFStore/CompoundFile.h"

namespace tarvello {

// Writes objects in the same form: the library's own writer, which the
// tests use to make AAF files in the shapes other editors write.
class AAFObjectWriter {
public:
    explicit AAFObjectWriter(CompoundFileWriter& file) : file_(file) {}

    struct Object {
        std::uint32_t storage = 0;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;  // pid, form
        std::vector<std::string> values;
    };

    // A new object under `parent` (a storage), in a storage of that name.
    std::shared_ptr<Object> make(std::uint32_t parentStorage, const std::string& storageName, const AAFAUID& classID);
    std::shared_ptr<Object> rootObject();

    void setData(Object& object, std::uint16_t pid, std::string bytes);
    void setString(Object& object, std::uint16_t pid, const std::string& text);
    void setInt(Object& object, std::uint16_t pid, std::int64_t value, std::size_t width);
    void setRational(Object& object, std::uint16_t pid, std::int32_t numerator, std::int32_t denominator);
    void setAUID(Object& object, std::uint16_t pid, const AAFAUID& auid);
    void setMobID(Object& object, std::uint16_t pid, const AAFMobID& mobID);
    // A weak reference names the collection it points into by the path of
    // property ids from the root ("referenced properties"); this form takes
    // the path that the referring property always points into.
    void setWeakReference(Object& object, std::uint16_t pid, std::uint16_t keyPid, const std::string& key);
    void setWeakReference(Object& object, std::uint16_t pid, const std::vector<std::uint16_t>& target,
                          std::uint16_t keyPid, const std::string& key);
    // A vector or set of weak references, kept in its own index stream.
    void setWeakReferences(Object& object, std::uint16_t pid, const std::string& name,
                           const std::vector<std::uint16_t>& target, std::uint16_t keyPid,
                           const std::vector<std::string>& keys, bool set);
    std::shared_ptr<Object> addStrong(Object& object, std::uint16_t pid, const std::string& name, const AAFAUID& classID);
    // Elements of a vector (or of a set keyed by `keyPid` with `keys`).
    std::vector<std::shared_ptr<Object>> addStrongVector(Object& object, std::uint16_t pid, const std::string& name,
                                                        const std::vector<AAFAUID>& classes);
    std::vector<std::shared_ptr<Object>> addStrongSet(Object& object, std::uint16_t pid, const std::string& name,
                                                     const std::vector<AAFAUID>& classes, std::uint16_t keyPid,
                                                     const std::vector<std::string>& keys);
    void setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::string bytes);
    void setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::uint64_t size,
                       CompoundFileWriter::Fill fill);

    void setDataStream(Object& object, std::uint16_t pid, const std::string& name, std::uint64_t size,
                       CompoundFileWriter::Source source);

    // The classes of every object made so far.
    std::vector<AAFAUID> classesUsed() const;

    // Writes every object's properties stream and the table of referenced
    // properties; call once, before the file is written.
    void finish();

private:
    std::uint16_t tagOf(const std::vector<std::uint16_t>& target);

    CompoundFileWriter& file_;
    std::vector<std::shared_ptr<Object>> objects_;
    std::vector<AAFAUID> classes_;
    std::vector<std::vector<std::uint16_t>> referenced_;
};

}  // namespace tarvello
