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
