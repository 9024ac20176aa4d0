/*
 * Tests how a plug-in's saved state is read from and written to binary property lists. Input comes
 * from libplist, from helpers that lay out bytes by hand, from a folder of fuzz inputs and from
 * the serializer itself. Accepted input is decoded, serialized and decoded again and must keep its
 * values; refused input gives no value from the decoder and an InsertsHostError from
 * restoreAudioUnitState. In the hand-made lists an object is named by its position, so the first
 * is number 0 and, by default, the top.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsHostError.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A binary property list from hand-made objects (marker and body each), with
// one-byte references and offsets sized to fit: damage that no writer makes.
Bytes craftedPlist(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t refSize = 1) {
    // The layout is the 8-byte header, the objects, the offset table and a 32-byte trailer. For
    // the single object {0xA0} the object lies at 8 and the table at 9, offsets take one byte, and
    // the whole is 8 + 1 + 1 + 32 = 42 bytes.
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::uint64_t table = out.size();
    // The table lies behind every object, so a width that holds its position holds each object's
    // offset too. A table at 300 gives two bytes.
    const std::uint8_t offsetSize = table > 0xFFFF ? 4 : table > 0xFF ? 2 : 1;
    // Writes big-endian, highest byte first: put(300, 2) appends 0x01 and 0x2C.
    const auto put = [&](std::uint64_t value, int width) {
        for (int i = width; i-- > 0;) out.push_back(std::uint8_t(value >> (8 * i)));
    };
    for (const auto offset : offsets) put(offset, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(offsetSize);
    // Only recorded here: the objects passed in must already hold references of this width.
    out.push_back(refSize);
    put(objects.size(), 8);
    put(top, 8);
    put(table, 8);
    return out;
}

// The low half of the marker is the length, so "gain" starts with 0x54. This form holds at most 14
// characters, since 15 there means that a separate count follows; longObject writes that form.
// Bytes are copied as they are, NUL included.
Bytes ascii(const std::string& text) {
    Bytes out(text.size() + 1);
    out[0] = std::uint8_t(0x50 | text.size());
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

// All key references come first, then the values in the same order: dictOf({1, 2, 3, 4}) gives
// 0xD2 1 2 3 4, where object 1 is the key of object 3 and object 2 that of object 4. The count
// sits in half a byte, so 14 pairs are the limit.
Bytes dictOf(std::initializer_list<std::uint8_t> keysThenValues) {
    Bytes out = {std::uint8_t(0xD0 | (keysThenValues.size() / 2))};
    out.insert(out.end(), keysThenValues);
    return out;
}

// Each level an array holding the next; the innermost an empty array.
Bytes nested(std::size_t levels) {
    std::vector<Bytes> objects = {dictOf({1, 2}), ascii("k")};
    for (std::size_t i = 0; i < levels; ++i) {
        // The array about to be added gets the number objects.size(), so the one it holds is the
        // next number. The first level is object 2 and becomes 0xA1 0 0 3.
        const std::uint64_t next = objects.size() + 1;
        objects.push_back(i + 1 < levels ? Bytes{0xA1, std::uint8_t(next >> 16), std::uint8_t(next >> 8), std::uint8_t(next)}
                                         : Bytes{0xA0});
    }
    // Three-byte references: wide enough for 50,000 levels.
    for (auto& object : objects)
        if (object.size() == 3) object = {object[0], 0, 0, object[1], 0, 0, object[2]};
    return craftedPlist(objects, 0, 3);
}

// Takes over the root and frees it, so the caller must not use the tree afterwards. The bytes are
// copied out before libplist's buffer is released.
Bytes libplistBytes(plist_t root) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    Bytes out(bytes, bytes + length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

// Checks both ways in: the decoder has to return nothing, and the restore has to throw with the
// case invalidState. ADD_FAILURE is reached only if nothing was thrown. The text in what names the
// failing case.
void expectRefused(const Bytes& bytes, const std::string& what) {
    EXPECT_FALSE(decodeAudioUnitState(bytes)) << what;
    setLanguageOverride("en");
    try {
        restoreAudioUnitState(bytes, "EQ", [](const auto&) {});
        ADD_FAILURE() << what;
    } catch (const InsertsHostError& error) {
        EXPECT_EQ(error.errorCase(), InsertsHostError::Case::invalidState) << what;
    }
}

// What decodes serializes again to bytes that decode to the same dictionary.
void expectSurvivesASave(const Bytes& bytes, const nlohmann::json& expected) {
    const auto decoded = decodeAudioUnitState(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, expected);
    const auto saved = serializeAudioUnitState(decoded);
    ASSERT_TRUE(saved);
    EXPECT_EQ(decodeAudioUnitState(*saved), expected);
}

TEST(AudioUnitStateCoding, ReadsWhatAnotherWriterWroteAndKeepsItThroughASave) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Höhe", plist_new_real(-3.25));
    plist_dict_set_item(root, "name", plist_new_string("Grüße 🎚"));
    // The earlier writer stored every integer unsigned: a negative one reads back.
    plist_dict_set_item(root, "negative", plist_new_uint(std::uint64_t(-3)));
    // The length is passed because the data begins with a zero byte.
    plist_dict_set_item(root, "blob", plist_new_data("\0\1\2", 3));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_bool(1));
    plist_array_append_item(list, plist_new_uint(70000));
    plist_dict_set_item(root, "list", list);
    expectSurvivesASave(libplistBytes(root), {{"Höhe", -3.25},
                                              {"name", "Grüße 🎚"},
                                              {"negative", -3},
                                              {"blob", nlohmann::json::binary({0, 1, 2})},
                                              {"list", {true, 70000}}});

    // Negative integers are eight signed bytes; a four-byte real reads as its double.
    expectSurvivesASave(craftedPlist({dictOf({1, 2, 3, 4}), ascii("n"), ascii("f"),
                                      {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                                      {0x22, 0x3F, 0xC0, 0x00, 0x00}}),
                        {{"n", -2}, {"f", 1.5}});
    // A key in UTF-16 with a pair of surrogates.
    expectSurvivesASave(craftedPlist({dictOf({1, 2}), {0x62, 0xD8, 0x3C, 0xDF, 0x9A}, {0x09}}), {{"🎚", true}});
}

TEST(AudioUnitStateCoding, RefusesDamagedStatesWithItsError) {
    // Each case breaks one thing in an otherwise small list, where {0x09} is the value true. In
    // "array that holds itself" object 2 is an array whose one reference is 2; in "two equal keys"
    // both key references name object 1; in "count past the end" the data claims 2^63 - 1 bytes.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"NUL in a key", craftedPlist({dictOf({1, 2}), ascii(std::string("a\0b", 3)), {0x09}})},
        {"NUL in a text value", craftedPlist({dictOf({1, 2}), ascii("k"), ascii(std::string("x\0", 2))})},
        {"ASCII key with a byte above 127", craftedPlist({dictOf({1, 2}), {0x52, 'a', 0xFF}, {0x09}})},
        {"lone surrogate in a UTF-16 key", craftedPlist({dictOf({1, 2}), {0x61, 0xD8, 0x00}, {0x09}})},
        {"key that is no text", craftedPlist({dictOf({1, 2}), {0x10, 0x01}, {0x09}})},
        {"two equal keys", craftedPlist({dictOf({1, 1, 2, 2}), ascii("k"), {0x09}})},
        {"array that holds itself", craftedPlist({dictOf({1, 2}), ascii("k"), {0xA1, 2}})},
        {"reference past the objects", craftedPlist({dictOf({1, 9}), ascii("k")})},
        {"top that is no dictionary", craftedPlist({{0xA0}})},
        {"top past the objects", craftedPlist({dictOf({}), ascii("k")}, 7)},
        {"null value", craftedPlist({dictOf({1, 2}), ascii("k"), {0x00}})},
        {"date value", craftedPlist({dictOf({1, 2}), ascii("k"), {0x33, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"integer beyond 64 bits", craftedPlist({dictOf({1, 2}), ascii("k"), {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"count past the end", craftedPlist({dictOf({1, 2}), ascii("k"), {0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"50,000 levels", nested(50000)},
        {"no property list", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}},
    };
    for (const auto& [what, bytes] : cases) expectRefused(bytes, what);

    // Each level shares the one below twice: 2^40 values from a few hundred bytes.
    std::vector<Bytes> laughs = {dictOf({1, 2}), ascii("k")};
    // Objects 2 to 41 are arrays that name the next object twice, and object 42 is true. Nothing
    // refers back to itself, so a check for cycles does not catch it; the values double over 40
    // levels.
    for (std::uint8_t i = 2; i < 42; ++i) laughs.push_back({0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1)});
    laughs.push_back({0x09});
    expectRefused(craftedPlist(laughs), "shared containers that multiply");

    // Every cut of a good state is refused, none read past its end.
    const auto good = *serializeAudioUnitState(nlohmann::json{{"ports", {{"gain", 1.5}}}, {"uri", "urn:x"}});
    // Starts with the empty input and stops one byte short of the whole. Each cut is copied into a
    // vector of its own, which really ends at the cut.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decodeAudioUnitState(Bytes(good.begin(), good.begin() + n))) << n;
}

TEST(AudioUnitStateCoding, WritesOnlyWhatReadsBack) {
    nlohmann::json deep = nlohmann::json::object();
    // The loop wraps an empty dictionary, so it ends with one more level than the limit: a limit
    // of 3 would give 4 dictionaries. Taking deep["k"] removes the outermost, which leaves exactly
    // the limit, and that must still be written.
    for (int i = 0; i < audioUnitStateNestingLimit; ++i) deep = nlohmann::json{{"k", std::move(deep)}};
    EXPECT_FALSE(serializeAudioUnitState(deep)) << "one level too deep";
    const auto limit = serializeAudioUnitState(deep["k"]);
    ASSERT_TRUE(limit);
    EXPECT_EQ(decodeAudioUnitState(*limit), deep["k"]);

    EXPECT_FALSE(serializeAudioUnitState(nlohmann::json{{std::string("a\0b", 3), 1}}));
    // 0xC3 opens a two-byte character, but 0x28 cannot continue one. The bytes in the next check
    // would spell U+D800, which UTF-8 does not allow.
    EXPECT_FALSE(serializeAudioUnitState(nlohmann::json{{"\xC3\x28", 1}})) << "invalid UTF-8 key";
    EXPECT_FALSE(serializeAudioUnitState(nlohmann::json{{"k", "\xED\xA0\x80"}})) << "an encoded surrogate";

    // The two ends of the signed range, zero, and 256 as the first value that does not fit one
    // byte.
    const nlohmann::json numbers = {{"min", INT64_MIN}, {"max", INT64_MAX}, {"zero", 0}, {"256", 256}};
    const auto saved = serializeAudioUnitState(numbers);
    ASSERT_TRUE(saved);
    EXPECT_EQ(decodeAudioUnitState(*saved), numbers);
    // Above the signed range, the bits are kept as the earlier writer kept them.
    EXPECT_EQ(decodeAudioUnitState(*serializeAudioUnitState(nlohmann::json{{"u", UINT64_MAX}})), (nlohmann::json{{"u", -1}}));
}

// The inputs the fuzzer found, and the hand-made hostile ones beside them.
TEST(AudioUnitStateCoding, FuzzCorpusDecodesOrIsRefused) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_TRUE(root);
    const auto folder = std::filesystem::path(root) / "tests" / "fuzz" / "state-corpus";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        // Refusal is a fine outcome here; only what decodes has to be writable. The second round
        // compares bytes and not dictionaries, because a NaN is not equal to itself.
        if (const auto decoded = decodeAudioUnitState(bytes)) {
            const auto saved = serializeAudioUnitState(decoded);
            ASSERT_TRUE(saved) << entry.path();
            EXPECT_EQ(serializeAudioUnitState(decodeAudioUnitState(*saved)), saved) << entry.path();
        }
        ++count;
    }
    // An empty folder would otherwise pass without testing anything.
    EXPECT_GT(count, 0u);
}

// A dictionary {"k": [shared × copies]} with two-byte references: each
// reference to the shared object copies it once more when read.
Bytes sharedManyTimes(const Bytes& shared, std::size_t copies) {
    // 0xAF says that a count follows and 0x11 that it is a two-byte integer, so copies can be
    // 65,535 at most. Each pair {0, 3} refers to object 3, the shared one; 5000 copies cost 10,000
    // bytes in the list however large that object is.
    Bytes list = {0xAF, 0x11, std::uint8_t(copies >> 8), std::uint8_t(copies)};
    for (std::size_t i = 0; i < copies; ++i) list.insert(list.end(), {0, 3});
    return craftedPlist({{0xD1, 0, 1, 0, 2}, ascii("k"), list, shared}, 0, 2);
}

// `count` bytes, or UTF-16 units of two bytes each, all of them `fill`.
Bytes longObject(std::uint8_t marker, std::size_t count, std::uint8_t fill) {
    // The count takes two bytes: longObject(0x40, 1000, 7) begins 0x4F 0x11 0x03 0xE8. For marker
    // 0x60 it counts units, so 20,000 units need 40,000 bytes.
    Bytes out = {std::uint8_t(marker | 0x0F), 0x11, std::uint8_t(count >> 8), std::uint8_t(count)};
    out.insert(out.end(), marker == 0x60 ? 2 * count : count, fill);
    return out;
}

TEST(AudioUnitStateCoding, RefusesAStateThatWouldDecodeFarBeyondItsSize) {
    // About 50 KB each, hundreds of megabytes once every reference is a copy.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"shared data", sharedManyTimes(longObject(0x40, 40000, 7), 5000)},
        {"shared text", sharedManyTimes(longObject(0x50, 40000, 'a'), 5000)},
        {"shared UTF-16 text", sharedManyTimes(longObject(0x60, 20000, 0x41), 5000)},
    };
    setLanguageOverride("en");
    for (const auto& [what, bytes] : cases) {
        // Makes sure that the input itself stays small, so the refusal is due to what it would
        // decode to.
        ASSERT_LT(bytes.size(), 60000u) << what;
        // Starts with the other reason, so tooLarge can only have come from the decoder.
        AudioUnitStateRefusal refusal = AudioUnitStateRefusal::damaged;
        EXPECT_FALSE(decodeAudioUnitState(bytes, &refusal)) << what;
        EXPECT_EQ(refusal, AudioUnitStateRefusal::tooLarge) << what;
        try {
            restoreAudioUnitState(bytes, "EQ", [](const auto&) {});
            ADD_FAILURE() << what;
        } catch (const InsertsHostError& error) {
            EXPECT_EQ(error.errorCase(), InsertsHostError::Case::invalidState) << what;
            // The error case is the same as for damage, so only the message, led by the plug-in's
            // name, tells the user that the state is too large.
            EXPECT_NE(std::string(error.what()).find("EQ: " + localized("inserts.state.tooLarge")), std::string::npos)
                << error.what();
        }
    }

    // Sharing within the allowance reads: a short text and a small blob used many times.
    const auto fewCopies = decodeAudioUnitState(sharedManyTimes(longObject(0x40, 1000, 7), 500));
    ASSERT_TRUE(fewCopies);
    EXPECT_EQ((*fewCopies)["k"].size(), 500u);
    EXPECT_TRUE(decodeAudioUnitState(sharedManyTimes(ascii("gain"), 20000)));
    // A large state of many distinct entries reads too.
    nlohmann::json many = nlohmann::json::object();
    // These entries are all stored separately, which shows that the allowance does not turn away a
    // state for its number of values.
    for (int i = 0; i < 20000; ++i) many["port" + std::to_string(i)] = i * 0.5;
    EXPECT_EQ(decodeAudioUnitState(*serializeAudioUnitState(many)), many);
}

TEST(AudioUnitStateCoding, AStateHoldingRealsThatAreNoNumbersEqualsItsReencoding) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "uri", plist_new_string("urn:x"));
    plist_t ports = plist_new_dict();
    plist_dict_set_item(ports, "nan", plist_new_real(std::nan("")));
    plist_dict_set_item(ports, "floor", plist_new_real(-HUGE_VAL));
    plist_dict_set_item(ports, "gain", plist_new_real(1.5));
    plist_dict_set_item(root, "ports", ports);
    const Bytes written = libplistBytes(root);
    const auto decoded = decodeAudioUnitState(written);
    ASSERT_TRUE(decoded);
    const auto saved = serializeAudioUnitState(decoded);
    ASSERT_TRUE(saved);
    // Equal bytes would let the next check pass without comparing any values.
    ASSERT_NE(*saved, written) << "the layouts differ, so the values are compared";
    // The NaN must count as equal to the NaN read back, although == says otherwise; without that
    // this state would always look changed.
    EXPECT_TRUE(audioUnitStatesEqual(written, saved));
    EXPECT_TRUE(audioUnitStatesEqual(saved, serializeAudioUnitState(decodeAudioUnitState(*saved))));

    auto changed = *decoded;
    changed["ports"]["gain"] = 2.0;
    EXPECT_FALSE(audioUnitStatesEqual(written, serializeAudioUnitState(changed)));
    // Begins again from the decoded state, so each check differs in one value only. Here a NaN
    // against a number must count as a change, and below the sign of an infinity must too.
    changed = *decoded;
    changed["ports"]["nan"] = 0.0;
    EXPECT_FALSE(audioUnitStatesEqual(written, serializeAudioUnitState(changed)));
    changed = *decoded;
    changed["ports"]["floor"] = HUGE_VAL;
    EXPECT_FALSE(audioUnitStatesEqual(written, serializeAudioUnitState(changed)));
}

}  // namespace
}  // namespace tarvello
