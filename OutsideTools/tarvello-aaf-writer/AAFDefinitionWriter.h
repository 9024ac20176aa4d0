#pragma once

#include <string>
#include <vector>

#include "OutsideTools/AAFStore/AAFObjectWriter.h"

namespace tarvello::AAFDefinitionWriter {

// The meta-dictionary under the root: the definitions of the object model's
// classes and types that the file's objects use.
void writeMetaDictionary(AAFObjectWriter& writer, AAFObjectWriter::Object& root);

// The definitions a file's objects refer to by weak reference.
struct Used {
    bool descriptiveMetadata = false;
    bool gain = false, pan = false, channelCombiner = false, dissolve = false;
    std::vector<AAFAUID> interpolations;
    bool embedded = false, external = false;
};
void writeDictionary(AAFObjectWriter& writer, AAFObjectWriter::Object& header, const Used& used);

}  // namespace tarvello::AAFDefinitionWriter
