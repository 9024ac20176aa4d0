#pragma once

#include <cstdint>
#include <vector>

namespace tarvello::AAFMetaModel {

// One stored value of a definition: its bytes (hexadecimal), its text, or the
// identifiers of the class or type definitions it refers to.
struct Field {
    enum Kind { bytes, text, classReference, typeReference, typeVector, typeSet };
    std::uint16_t pid = 0;
    Kind kind = bytes;
    const char* value = "";
};

// A class or type definition: its meta class, its own values and, for a class,
// the property definitions it adds to its parent's.
struct Definition {
    const char* metaClass = "";
    std::vector<Field> fields;
    std::vector<std::vector<Field>> properties;
};

// Every class the writer stores, with its ancestors and the classes its types
// name, and every type their properties use.
const std::vector<Definition>& classes();
const std::vector<Definition>& types();

}  // namespace tarvello::AAFMetaModel
