// Builds well-formed answers of every shape from arbitrary bytes (maps keyed
// by the names the plug-in helpers use, values of every type, nested) and
// reads each as the render and the editor helper's callers do, for each
// request. Nothing may throw: an answer is a reply, a refusal, an event or
// unreadable, and every field of one that is taken reads with its type.
// The raw bytes go through the same reading as well.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Tarvello/Inserts/InsertsHelperAnswer.h"

namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 48> names = {
    "ok",       "error",    "code",     "event",      "name",         "uri",        "view",       "symbol",
    "reason",   "lastStatus", "inputs", "outputs",    "channels",     "width",      "height",     "type",
    "subType",  "manufacturer", "renders", "successes", "failures",   "reports",    "sampleRate", "value",
    "timeInput", "selfTest", "state",   "defaultState", "ports",      "presets",    "latencies",  "viewError",
    "timing",   "index",    "minimum",  "maximum",    "default",      "output",     "toggled",    "integer",
    "unit",     "text",     "tempo",    "numerator",  "denominator",  "deliveries", "properties", "other"};

constexpr std::array<const char*, 19> ops = {"hello", "load",  "identify", "setPort", "save",   "restore", "activate",
                                             "reset", "probe", "latencies", "blocks", "open",   "view",    "timeline",
                                             "prepare", "heartbeat", "preset", "ports",  "size"};

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::uint64_t wide() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | next();
        return value;
    }
};

json value(Bytes& in, int depth) {
    switch (in.next() % (depth > 4 ? 9 : 11)) {
        case 0: return nullptr;
        case 1: return bool(in.next() & 1);
        case 2: return std::int64_t(std::int8_t(in.next()));
        case 3: return in.wide();
        case 4: return std::int64_t(in.wide());
        case 5: {
            const std::uint64_t bits = in.wide();
            double number;
            static_assert(sizeof number == sizeof bits);
            __builtin_memcpy(&number, &bits, sizeof number);
            return number;
        }
        case 6: return double(std::int8_t(in.next())) / 4;
        case 7: return std::string(names[in.next() % names.size()]);
        case 8: return json::binary({in.next()});
        case 9: {
            json list = json::array();
            for (int n = in.next() % 4; n > 0 && in.at < in.size; --n) list.push_back(value(in, depth + 1));
            return list;
        }
        default: {
            json map = json::object();
            for (int n = in.next() % 8; n > 0 && in.at < in.size; --n) map[names[in.next() % names.size()]] = value(in, depth + 1);
            return map;
        }
    }
}

[[noreturn]] void fault() { std::abort(); }

// The reads the callers make, the typed ones of the library included: a
// field that passed the shape check reads without an exception.
void readAsCallersDo(const json& answer) {
    using namespace tarvello;
    try {
        for (const char* key : names) {
            answerFlag(answer, key);
            answerText(answer, key);
            answerNumber(answer, key);
            answerInteger(answer, key);
            answerInteger<std::uint32_t>(answer, key, 0);
            answerInteger<int>(answer, key, 0);
            answerFloat(answer, key);
            answerMap(answer, key);
            answerList(answer, key);
        }
        (void)answer.value("width", 0);
        (void)answer.value("sampleRate", 0.0);
        (void)answer.value("name", std::string());
        for (const auto& port : answerList(answer, "ports")) {
            (void)port.value("symbol", std::string());
            (void)port.value("name", std::string());
            (void)port.value("minimum", 0.0f);
            (void)port.value("value", 0.0f);
            (void)port.value("integer", false);
            (void)port.value("unit", std::string());
        }
        for (const auto& preset : answerList(answer, "presets")) (void)preset.value("name", std::string());
        for (const auto& latency : answerList(answer, "latencies")) (void)latency.get<double>();
        const json statePorts = answerMap(answerMap(answer, "state"), "ports");
        for (const auto& [symbol, number] : statePorts.items()) (void)number.get<float>();
    } catch (...) {
        fault();
    }
}

void take(const std::vector<std::uint8_t>& message) {
    using Kind = tarvello::InsertsHelperAnswer::Kind;
    for (const char* op : ops) {
        const auto read = tarvello::readInsertsHelperAnswer(message, op);
        if (read.kind == Kind::unreadable) continue;
        if (!read.value.is_object()) fault();
        if (read.kind == Kind::event ? !read.value.contains("event") : !read.value["ok"].is_boolean()) fault();
        readAsCallersDo(read.value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    take(std::vector<std::uint8_t>(data, data + size));
    Bytes in{data, size};
    try {
        take(json::to_cbor(value(in, 0)));
    } catch (const json::exception&) {
        fault();
    }
    return 0;
}
