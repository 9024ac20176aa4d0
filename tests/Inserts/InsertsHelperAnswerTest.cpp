#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Ipc/SeqPacketChannel.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

Bytes nested(std::uint8_t opener, std::size_t depth, Bytes inner = {0x00}) {
    Bytes bytes(depth, opener);
    if (opener == 0xA1)  // a map of one entry: each level a key, then the deeper value
        for (std::size_t i = 0; i < depth; ++i) bytes.insert(bytes.begin() + std::ptrdiff_t(2 * i + 1), 0x00);
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    if (opener == 0x9F) bytes.insert(bytes.end(), depth, 0xFF);
    return bytes;
}

TEST(InsertsHelperAnswer, AnswersAreBoundedBeforeTheyAreDecoded) {
    // What the helpers answer: a reply holding a state with a large property.
    const json state = {{"uri", "urn:x"},
                        {"ports", {{"gain", 0.5}, {"mix", 1.0}}},
                        {"properties", {{"urn:blob", {{"type", "urn:atom#Chunk"}, {"flags", 5},
                                                      {"value", json::binary(Bytes(8 << 20, 0x5A))}}}}}};
    const json reply = {{"ok", true}, {"state", state}, {"list", json::array({json::array({json::object({{"a", {1, 2}}})})})}};
    const auto legit = decodeInsertsHelperAnswer(json::to_cbor(reply));
    ASSERT_TRUE(legit);
    EXPECT_EQ(*legit, reply);

    Bytes manyItems = {0x9A, 0x00, 0x11, 0x00, 0x00};  // an array of 0x110000 items
    manyItems.resize(manyItems.size() + 0x110000, 0x00);
    Bytes withTrailer = json::to_cbor(json{{"ok", true}});
    withTrailer.push_back(0x00);
    const struct {
        const char* what;
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {"arrays within the nesting", nested(0x81, insertsHelperAnswerNesting), true},
        {"arrays one level deeper", nested(0x81, insertsHelperAnswerNesting + 1), false},
        {"arrays 60,000 deep", nested(0x81, 60000), false},
        {"maps 60,000 deep", nested(0xA1, 60000), false},
        {"indefinite arrays 60,000 deep", nested(0x9F, 60000), false},
        {"tags 60,000 deep", nested(0xC1, 60000), false},
        {"more items than allowed", manyItems, false},
        {"a count larger than the bytes", {0x9B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"a text running past the end", {0x7A, 0x00, 0x01, 0x00, 0x00, 0x41}, false},
        {"a stray break", {0xFF}, false},
        {"bytes after the answer", withTrailer, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeInsertsHelperAnswer(c.bytes).has_value(), c.accepted) << c.what;
}

// Numbers whose 8-byte argument is all ones are numbers, not the start of an
// indefinite container, and a container's count of all ones is a count.
TEST(InsertsHelperAnswer, AllOnesArgumentsAreReadAsTheValuesTheyAre) {
    const Bytes ones(8, 0xFF);
    const auto with = [&](std::uint8_t initial, Bytes tail = {}) {
        Bytes bytes = {0xA2, 0x62, 'o', 'k', 0xF5, 0x61, 'n', initial};  // {"ok": true, "n": ...}
        bytes.insert(bytes.end(), ones.begin(), ones.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const auto largest = decodeInsertsHelperAnswer(with(0x1B));
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)["n"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(*largest, json::parse(R"({"ok":true,"n":18446744073709551615})"));
    const auto notANumber = decodeInsertsHelperAnswer(with(0xFB));
    ASSERT_TRUE(notANumber);
    EXPECT_TRUE((*notANumber)["n"].is_number_float());
    // Taken for an indefinite one, a break would have closed it.
    EXPECT_FALSE(decodeInsertsHelperAnswer(with(0x1B, {0xFF})));
    EXPECT_FALSE(decodeInsertsHelperAnswer(with(0x9B, {0xFF}))) << "an array of 2^64-1 items in 10 bytes";
    EXPECT_FALSE(decodeInsertsHelperAnswer(with(0xBB, {0xFF}))) << "a map of 2^64-1 entries";
}

// Only a map whose fields have the protocol's types is an answer; every other
// well-formed value is unreadable, as undecodable bytes are.
TEST(InsertsHelperAnswer, AnswersOfAnotherShapeAreUnreadable) {
    using Kind = InsertsHelperAnswer::Kind;
    const json port = json::parse(R"({"index": 2, "symbol": "time", "name": "Time", "minimum": 0, "maximum": 2000.0,
        "default": 300.0, "value": 240, "output": false, "toggled": false, "integer": true, "unit": "ms"})");
    const auto with = [](json answer, const char* key, json value) {
        answer[key] = std::move(value);
        return answer;
    };
    const auto portWith = [&](const char* key, json value) {
        return json{{"ok", true}, {"ports", json::array({with(port, key, std::move(value))})}};
    };
    const struct {
        const char* op;
        json answer;
        Kind kind;
    } cases[] = {
        {"open", with(json::parse(R"({"ok": true, "inputs": 2, "sampleRate": 48000, "presets": []})"), "ports",
                      json::array({port})),
         Kind::reply},
        {"setPort", json::parse(R"({"ok": false, "error": "no such port", "code": 0})"), Kind::refusal},
        {"setPort", json::parse(R"({"ok": "yes"})"), Kind::unreadable},
        {"setPort", json::parse(R"({"ok": 1})"), Kind::unreadable},
        {"setPort", json::parse(R"([true])"), Kind::unreadable},
        {"setPort", json::parse(R"("ok")"), Kind::unreadable},
        {"setPort", json::object(), Kind::unreadable},
        {"setPort", json::parse(R"({"ok": false, "error": 7})"), Kind::unreadable},
        {"timeline", json::parse(R"({"ok": false, "code": "12"})"), Kind::unreadable},
        {"size", json::parse(R"({"ok": true, "width": 640.5, "height": 480})"), Kind::unreadable},
        {"size", json::parse(R"({"ok": true, "width": "640"})"), Kind::unreadable},
        {"prepare", json::parse(R"({"ok": true, "sampleRate": "48000"})"), Kind::unreadable},
        {"prepare", json::parse(R"({"ok": true, "channels": -1})"), Kind::reply},  // an integer: its reader judges it
        {"open", portWith("value", 1e300), Kind::unreadable},
        {"open", portWith("symbol", 3), Kind::unreadable},
        {"open", with(json{{"ok", true}}, "ports", port), Kind::unreadable},
        {"open", json::parse(R"({"ok": true, "presets": [{"uri": []}]})"), Kind::unreadable},
        {"open", json::parse(R"({"ok": true, "defaultState": {"ports": {"gain": "loud"}}})"), Kind::unreadable},
        {"view", json::parse(R"({"ok": true, "view": "x11", "viewError": {"code": "1"}})"), Kind::unreadable},
        {"heartbeat", json::parse(R"({"ok": true, "timing": {"tempo": "fast"}})"), Kind::unreadable},
        {"save", json::parse(R"({"ok": true})"), Kind::unreadable},  // a reply its reader cannot do without
        {"save", json::parse(R"({"ok": true, "state": []})"), Kind::unreadable},
        {"save", json::parse(R"({"ok": true, "state": {"ports": {"gain": 0.5}, "properties": {}}})"), Kind::reply},
        {"identify", json::parse(R"({"ok": true, "type": 1, "subType": 2})"), Kind::unreadable},
        {"probe", json::parse(R"({"ok": true, "latencies": [0, "100"]})"), Kind::unreadable},
        {"probe", json::parse(R"({"ok": true, "latencies": [0, 100.5]})"), Kind::reply},
        {"probe", with(json{{"ok", true}}, "latencies", json::array({0, NAN})), Kind::unreadable},
        {"", json::parse(R"({"event": "port", "symbol": "time", "value": 250})"), Kind::event},
        {"", json::parse(R"({"event": "port", "symbol": "time"})"), Kind::unreadable},
        {"", json::parse(R"({"event": "resize", "width": 100, "height": true})"), Kind::unreadable},
        {"", json::parse(R"({"event": 1})"), Kind::unreadable},
    };
    for (const auto& c : cases) {
        const auto read = readInsertsHelperAnswer(json::to_cbor(c.answer), c.op);
        EXPECT_EQ(read.kind, c.kind) << c.op << " " << c.answer.dump();
    }
}

// The readers of answers take nothing of another type and never throw.
TEST(InsertsHelperAnswer, FieldsAreReadWithTheirTypes) {
    const json answer = {{"ok", true}, {"width", 640}, {"big", 18446744073709551615u}, {"negative", -3}, {"rate", 44100.5},
                         {"text", "x"}, {"list", {1}}, {"map", {{"a", 1}}}, {"huge", 1e300}};
    EXPECT_EQ(answerInteger(answer, "width", 0), 640);
    EXPECT_EQ(answerInteger(answer, "rate", 7), 7);
    EXPECT_EQ(answerInteger(answer, "big", 7), 7);
    EXPECT_EQ(answerInteger<std::uint32_t>(answer, "negative", 7u), 7u);
    EXPECT_EQ(answerInteger(answer, "negative", 0), -3);
    EXPECT_EQ(answerNumber(answer, "width"), 640.0);
    EXPECT_EQ(answerNumber(answer, "text", 2.0), 2.0);
    EXPECT_EQ(answerText(answer, "width", "none"), "none");
    EXPECT_TRUE(answerFlag(answer, "ok"));
    EXPECT_FALSE(answerFlag(answer, "width"));
    EXPECT_FALSE(answerFloat(answer, "huge"));
    EXPECT_EQ(answerFloat(answer, "width"), 640.0f);
    EXPECT_EQ(answerList(answer, "map"), json::array());
    EXPECT_EQ(answerMap(answer, "list"), json::object());
    EXPECT_EQ(answerMap(json::array({1}), "map"), json::object()) << "not a map at all";
}

TEST(InsertsHelperAnswer, AMessageOverTheLimitIsDroppedUnread) {
    auto [sender, receiver] = SeqPacketChannel::pair();
    for (const std::size_t size : {std::size_t(1000), std::size_t(200 * 1024)}) {  // inline, and in a memfd
        ASSERT_TRUE(sender.send(Bytes(size, 0x00)));
        SeqPacketChannel::Received received;
        EXPECT_EQ(receiver.receive(received, std::chrono::seconds(5), -1, size - 1), SeqPacketChannel::Status::tooLarge);
        EXPECT_TRUE(received.message.empty());
        ASSERT_TRUE(sender.send(Bytes(size, 0x00)));
        EXPECT_EQ(receiver.receive(received, std::chrono::seconds(5), -1, size), SeqPacketChannel::Status::message);
        EXPECT_EQ(received.message.size(), size);
    }
}

}  // namespace
}  // namespace tarvello
