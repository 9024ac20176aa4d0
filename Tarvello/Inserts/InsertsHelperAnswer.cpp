#include "Tarvello/Inserts/InsertsHelperAnswer.h"

#include <new>

#include "Platform/Coding/CBORBounds.h"

namespace tarvello {

std::optional<nlohmann::json> decodeInsertsHelperAnswer(const std::vector<std::uint8_t>& message) {
    if (message.size() > insertsHelperAnswerBytes ||
        !cborWithinBounds(message, {insertsHelperAnswerNesting, insertsHelperAnswerItems}))
        return std::nullopt;
    try {
        return nlohmann::json::from_cbor(message);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace tarvello
