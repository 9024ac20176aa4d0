#include "OutsideTools/tarvello-aaf-writer/AAFDefinitionWriter.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "OutsideTools/AAFStore/AAFWriterModel.h"
#include "OutsideTools/tarvello-aaf-writer/AAFMetaModel.h"

namespace tarvello::AAFDefinitionWriter {

namespace {

namespace M = AAFWriterModel;
using Field = AAFMetaModel::Field;

std::string bytesOfHex(const char* hex) {
    std::string bytes;
    for (const char* c = hex; c[0] && c[1]; c += 2) bytes += static_cast<char>(std::stoi(std::string(c, 2), nullptr, 16));
    return bytes;
}
std::string keyOf(const AAFAUID& id) { return std::string(id.begin(), id.end()); }

std::vector<std::string> keysOf(const std::string& list) {
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(' ', at), list.size());
        keys.push_back(keyOf(aafAUID(list.substr(at, end - at).c_str())));
        at = end + 1;
    }
    return keys;
}

std::string identificationOf(const std::vector<Field>& fields) {
    for (const Field& f : fields)
        if (f.pid == AAFModel::Pid::metaIdentification) return bytesOfHex(f.value);
    throw std::logic_error("a definition without identification");
}

void setFields(AAFObjectWriter& writer, AAFObjectWriter::Object& object, const std::vector<Field>& fields) {
    char name[16];
    for (const Field& f : fields) {
        switch (f.kind) {
        case Field::bytes: writer.setData(object, f.pid, bytesOfHex(f.value)); break;
        case Field::text: writer.setString(object, f.pid, f.value); break;
        case Field::classReference:
        case Field::typeReference:
            writer.setWeakReference(object, f.pid, f.kind == Field::classReference ? M::Target::classes : M::Target::types,
                                    AAFModel::Pid::metaIdentification, keyOf(aafAUID(f.value)));
            break;
        case Field::typeVector:
        case Field::typeSet:
            std::snprintf(name, sizeof name, "Types-%x", f.pid);
            writer.setWeakReferences(object, f.pid, name, M::Target::types, AAFModel::Pid::metaIdentification,
                                     keysOf(f.value), f.kind == Field::typeSet);
            break;
        }
    }
}

std::vector<AAFObjectWriter::Object*> definitionSet(AAFObjectWriter& writer, AAFObjectWriter::Object& owner,
                                                    std::uint16_t pid, const std::string& name,
                                                    const std::vector<AAFMetaModel::Definition>& definitions,
                                                    std::vector<std::shared_ptr<AAFObjectWriter::Object>>& keep) {
    std::vector<AAFAUID> classes;
    std::vector<std::string> keys;
    for (const auto& d : definitions) {
        classes.push_back(aafAUID(d.metaClass));
        keys.push_back(identificationOf(d.fields));
    }
    keep = writer.addStrongSet(owner, pid, name, classes, AAFModel::Pid::metaIdentification, keys);
    std::vector<AAFObjectWriter::Object*> objects;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        setFields(writer, *keep[i], definitions[i].fields);
        objects.push_back(keep[i].get());
    }
    return objects;
}

}  // namespace

void writeMetaDictionary(AAFObjectWriter& writer, AAFObjectWriter::Object& root) {
    auto meta = writer.addStrong(root, 0x0001, "MetaDictionary-1", M::metaDictionaryClass);
    std::vector<std::shared_ptr<AAFObjectWriter::Object>> classes, types;
    const auto& classDefinitions = AAFMetaModel::classes();
    auto objects = definitionSet(writer, *meta, AAFModel::Pid::metaClassDefinitions, "ClassDefinitions-3",
                                 classDefinitions, classes);
    for (std::size_t i = 0; i < classDefinitions.size(); ++i) {
        const auto& properties = classDefinitions[i].properties;
        if (properties.empty()) continue;
        std::vector<std::string> keys;
        for (const auto& p : properties) keys.push_back(identificationOf(p));
        auto defined = writer.addStrongSet(*objects[i], M::Pid::metaProperties, "Properties-9",
                                           std::vector<AAFAUID>(properties.size(), M::propertyDefinitionClass),
                                           AAFModel::Pid::metaIdentification, keys);
        for (std::size_t k = 0; k < properties.size(); ++k) setFields(writer, *defined[k], properties[k]);
    }
    definitionSet(writer, *meta, M::Pid::metaTypeDefinitions, "TypeDefinitions-4", AAFMetaModel::types(), types);
}

namespace {

struct Named {
    AAFAUID id;
    const char* name;
    const char* description;
};

std::vector<std::shared_ptr<AAFObjectWriter::Object>> definitions(AAFObjectWriter& writer, AAFObjectWriter::Object& dictionary,
                                                                  std::uint16_t pid, const char* name, std::uint8_t cls,
                                                                  const std::vector<Named>& list) {
    std::vector<std::string> keys;
    for (const auto& n : list) keys.push_back(keyOf(n.id));
    auto objects = writer.addStrongSet(dictionary, pid, name, std::vector<AAFAUID>(list.size(), AAFModel::classID(cls)),
                                       AAFModel::Pid::definitionIdentification, keys);
    for (std::size_t i = 0; i < list.size(); ++i) {
        writer.setAUID(*objects[i], AAFModel::Pid::definitionIdentification, list[i].id);
        writer.setString(*objects[i], M::Pid::definitionName, list[i].name);
        writer.setString(*objects[i], M::Pid::definitionDescription, list[i].description);
    }
    return objects;
}

}  // namespace

void writeDictionary(AAFObjectWriter& writer, AAFObjectWriter::Object& header, const Used& used) {
    namespace D = AAFModel::Definition;
    auto dictionary = writer.addStrong(header, M::Pid::headerDictionary, "Dictionary-3b04",
                                       AAFModel::classID(AAFModel::Class::dictionary));
    std::vector<Named> data{{D::sound, "Sound", "Sound data"}, {D::timecode, "Timecode", "Timecode data"}};
    if (used.descriptiveMetadata)
        data.push_back({M::Definition::descriptiveMetadata, "DescriptiveMetadata", "Descriptive metadata"});
    definitions(writer, *dictionary, M::Pid::dictionaryData, "DataDefinitions-2605", M::Class::dataDefinition, data);

    // Each operation with the parameters it defines; none for the combiner, which takes any number of inputs.
    std::vector<Named> operations, parameters;
    std::vector<std::vector<AAFAUID>> operationParameters;
    std::vector<int> inputs;
    const auto effect = [&](const Named& operation, const Named& parameter, int inputCount) {
        operations.push_back(operation);
        parameters.push_back(parameter);
        operationParameters.push_back({parameter.id});
        inputs.push_back(inputCount);
    };
    if (used.gain)
        effect({D::monoAudioGain, "MonoAudioGain", "Adjusts the volume of a mono audio segment"},
               {D::amplitude, "Amplitude", "Amplitude multiplier"}, 1);
    if (used.pan)
        effect({D::monoAudioPan, "MonoAudioPan", "Places a mono audio segment between left and right"},
               {D::pan, "Pan", "Pan value"}, 1);
    if (used.dissolve)
        effect({D::monoAudioDissolve, "MonoAudioDissolve", "Fades between two mono audio segments"},
               {D::level, "Level", "Mix of the incoming segment"}, 2);
    if (used.channelCombiner) {
        operations.push_back({M::Definition::audioChannelCombiner, "Audio Channel Combiner", "Combines mono channels into one clip"});
        operationParameters.emplace_back();
        inputs.push_back(-1);
    }
    if (!operations.empty()) {
        auto ops = definitions(writer, *dictionary, M::Pid::dictionaryOperations, "OperationDefinitions-2603",
                               M::Class::operationDefinition, operations);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            writer.setWeakReference(*ops[i], M::Pid::operationDataDefinition, AAFModel::Pid::definitionIdentification,
                                    keyOf(D::sound));
            writer.setInt(*ops[i], M::Pid::operationIsTimeWarp, 0, 1);
            writer.setAUID(*ops[i], M::Pid::operationCategory, M::Definition::audioEffectCategory);
            writer.setInt(*ops[i], M::Pid::operationNumberInputs, inputs[i], 4);
            if (!operationParameters[i].empty()) {
                std::vector<std::string> keys;
                for (const AAFAUID& id : operationParameters[i]) keys.push_back(keyOf(id));
                writer.setWeakReferences(*ops[i], M::Pid::operationParametersDefined, "ParametersDefined-1e09",
                                         M::Target::parameters, AAFModel::Pid::definitionIdentification, keys, true);
            }
        }
        if (!parameters.empty()) {
            auto params = definitions(writer, *dictionary, M::Pid::dictionaryParameters, "ParameterDefinitions-2604",
                                      M::Class::parameterDefinition, parameters);
            for (auto& p : params)
                writer.setWeakReference(*p, M::Pid::parameterType, AAFModel::Pid::metaIdentification,
                                        keyOf(AAFModel::Definition::rationalType));
        }
    }
    if (!used.interpolations.empty()) {
        std::vector<Named> interpolations;
        for (const AAFAUID& id : used.interpolations) {
            const char* name = id == D::constantInterpolation             ? "ConstantInterp"
                               : id == D::linearInterpolation              ? "LinearInterp"
                               : id == D::powerInterpolation   ? "PowerInterp"
                                                                           : "LogInterp";
            interpolations.push_back({id, name, name});
        }
        definitions(writer, *dictionary, M::Pid::dictionaryInterpolations, "Interpolations-2609",
                    M::Class::interpolationDefinition, interpolations);
    }
    std::vector<Named> containers;
    if (used.embedded) containers.push_back({M::Definition::containerAAF, "AAF", "Essence embedded in the AAF file"});
    if (used.external) containers.push_back({M::Definition::containerExternal, "External", "Essence in files of its own"});
    auto made = definitions(writer, *dictionary, M::Pid::dictionaryContainers, "ContainerDefinitions-2608",
                            M::Class::containerDefinition, containers);
    for (auto& c : made) writer.setInt(*c, M::Pid::containerEssenceIsIdentified, 0, 1);
}

}  // namespace tarvello::AAFDefinitionWriter
