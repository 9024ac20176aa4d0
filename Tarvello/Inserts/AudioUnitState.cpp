/*
 * Turns plug-in states into binary property lists and back, and compares stored states by meaning.
 * Decoding goes through PlistReader, which checks the trailer first, then follows references from
 * the top object through the offset table, counting memory before it is taken; a refusal travels
 * as a private exception that read() turns into a reason. Encoding goes through PlistWriter, which
 * first flattens the tree into numbered nodes and then emits them in that order, followed by the
 * offset table and the trailer. Reader and writer hold the progress of one run, so a new one is
 * made per call.
 */
#include "Tarvello/Inserts/AudioUnitState.h"

#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include <unicode/ustring.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHostError.h"

// The binary property list ("bplist00") is read and written here rather than
// through a library: a stored state comes from settings, presets and recovered
// jobs, and every byte of it is checked before it becomes a value (depth, size,
// references, text encoding), so that a damaged state is refused, never fatal.
namespace tarvello {
namespace {

using json = nlohmann::json;

constexpr std::string_view plistMagic = "bplist00";
constexpr std::size_t trailerSize = 32;

// The high four bits name the kind and the low four carry a count or a size, so the reader masks
// with 0xF0 and the writer ors into the low bits. The two booleans are whole bytes.
enum Marker : std::uint8_t {
    falseMarker = 0x08,
    trueMarker = 0x09,
    intMarker = 0x10,
    realMarker = 0x20,
    dataMarker = 0x40,
    asciiMarker = 0x50,
    utf16Marker = 0x60,
    arrayMarker = 0xA0,
    dictMarker = 0xD0,
};

// Text without NUL that is well-formed UTF-8, as UTF-16; none otherwise.
std::optional<std::u16string> utf16Of(const std::string& text) {
    // ICU takes lengths as signed 32-bit numbers; the size test keeps the casts below from
    // wrapping.
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max()) || text.find('\0') != std::string::npos)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    // Measuring pass: with no buffer ICU reports an overflow and still sets the length, so that
    // one error is expected. An empty text succeeds with length 0, while malformed UTF-8 fails
    // here.
    u_strFromUTF8(nullptr, 0, &length, text.data(), std::int32_t(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(std::size_t(length), u'\0');
    status = U_ZERO_ERROR;
    // The buffer has no room for a terminator. ICU reports that as a warning, which U_FAILURE does
    // not count as an error.
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), length, &length, text.data(), std::int32_t(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// UTF-16 without NUL and without lone surrogates, as UTF-8; none otherwise.
std::optional<std::string> utf8Of(const std::u16string& text) {
    // One UTF-16 unit becomes at most three bytes of UTF-8, so a third of the 32-bit range keeps
    // the resulting length representable too.
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max() / 3) || text.find(u'\0') != std::u16string::npos)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(text.data()), std::int32_t(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(std::size_t(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, &length, reinterpret_cast<const UChar*>(text.data()), std::int32_t(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// Thrown deep in the recursion of PlistReader and caught in its read(), where the first becomes
// `damaged` and the second `tooLarge`.
struct InvalidState {};
struct OversizedState {};

// Roughly what a decoded value holds besides its text or bytes, and what a
// dictionary entry adds (its tree node and key).
constexpr std::size_t decodedValueCost = sizeof(json);
constexpr std::size_t decodedEntryCost = 64;

class PlistReader {
public:
    // Keeps a reference to the data, which must outlive the reader. The budget is 64 times the
    // size plus 1 MiB, so 100 bytes may decode to 6400 + 1048576 = 1054976; a product that would
    // overflow becomes the largest size instead.
    explicit PlistReader(const AudioUnitStateData& data)
        : bytes_(data),
          budget_(data.size() > (std::numeric_limits<std::size_t>::max() - audioUnitStateDecodedBytesFloor) /
                                    audioUnitStateDecodedBytesFactor
                      ? std::numeric_limits<std::size_t>::max()
                      : data.size() * audioUnitStateDecodedBytesFactor + audioUnitStateDecodedBytesFloor) {}

    // `refusal` may be null and is written only on failure. Running out of memory counts as too
    // large, and a well-formed list whose top object is not a dictionary counts as damaged.
    std::optional<json> read(AudioUnitStateRefusal* refusal) {
        const auto refused = [&](AudioUnitStateRefusal why) -> std::optional<json> {
            if (refusal) *refusal = why;
            return std::nullopt;
        };
        try {
            readTrailer();
            json top = object(topObject_, 0);
            if (!top.is_object()) return refused(AudioUnitStateRefusal::damaged);
            return top;
        } catch (const InvalidState&) {
            return refused(AudioUnitStateRefusal::damaged);
        } catch (const OversizedState&) {
            return refused(AudioUnitStateRefusal::tooLarge);
        } catch (const std::bad_alloc&) {
            return refused(AudioUnitStateRefusal::tooLarge);
        }
    }

private:
    [[noreturn]] static void refuse() { throw InvalidState{}; }

    // Counted before anything is made, so that a state over its budget takes
    // no more memory than the budget on its way to being refused.
    void charge(std::uint64_t bytes) {
        // spent_ stays at or below budget_, so this subtraction cannot wrap, whereas adding
        // `bytes` to spent_ first could.
        if (bytes > budget_ - spent_) throw OversizedState{};
        spent_ += std::size_t(bytes);
    }

    // Reads a big-endian unsigned number of one to eight bytes: 01 2C with width 2 gives 300. The
    // position is tested before it is subtracted, so a huge `at` cannot wrap past the bounds
    // check.
    std::uint64_t number(std::uint64_t at, std::size_t width) const {
        if (width == 0 || width > 8 || at > bytes_.size() || bytes_.size() - at < width) refuse();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[at + i];
        return value;
    }

    // Has to run before any object is read, because offsetOf, span and container rely on the sizes
    // and limits it sets. The smallest input that gets past the first test has 8 + 1 + 32 = 41
    // bytes.
    void readTrailer() {
        if (bytes_.size() < plistMagic.size() + 1 + trailerSize ||
            std::memcmp(bytes_.data(), plistMagic.data(), plistMagic.size()) != 0)
            refuse();
        const std::uint64_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = bytes_[trailer + 6];
        refSize_ = bytes_[trailer + 7];
        objectCount_ = number(trailer + 8, 8);
        topObject_ = number(trailer + 16, 8);
        tableOffset_ = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) refuse();
        // The offset table has to lie between the magic and the trailer, and its start also ends
        // the object area that span() guards.
        if (objectCount_ == 0 || topObject_ >= objectCount_ || tableOffset_ < plistMagic.size() || tableOffset_ > trailer)
            refuse();
        // Dividing avoids the overflow that objectCount_ * offsetSize_ could have. With 5 bytes of
        // table and 2-byte offsets, 5 / 2 = 2, so a claim of 3 objects is refused. The division
        // needs the check above that offsetSize_ is not zero.
        if (objectCount_ > (trailer - tableOffset_) / offsetSize_) refuse();
    }

    // Whatever this returns lies inside the object area, so callers may read the marker byte there
    // without a check of their own.
    std::uint64_t offsetOf(std::uint64_t index) const {
        if (index >= objectCount_) refuse();
        const std::uint64_t offset = number(tableOffset_ + index * offsetSize_, offsetSize_);
        if (offset < plistMagic.size() || offset >= tableOffset_) refuse();
        return offset;
    }

    // Bytes [at, at + length) of the object area.
    std::uint64_t span(std::uint64_t at, std::uint64_t length) const {
        // Hands `at` back so that the check can sit inside the call that reads the bytes. The
        // length is compared with what is left, since at + length could wrap.
        if (at > tableOffset_ || length > tableOffset_ - at) refuse();
        return at;
    }

    // The count of the object whose marker is at `at`, and where its body begins.
    std::pair<std::uint64_t, std::uint64_t> countAt(std::uint64_t at) const {
        // Low bits below 15 are the count itself: 0x53 is a text of three characters whose body
        // starts at the next byte.
        const std::uint8_t low = bytes_[at] & 0x0F;
        if (low != 0x0F) return {low, at + 1};
        // With low bits of 15 an integer object holding the count follows: 5F 10 14 means 20
        // characters, and the body starts three bytes after the marker.
        span(at + 1, 1);
        const std::uint8_t marker = bytes_[at + 1];
        if ((marker & 0xF0) != intMarker || (marker & 0x0F) > 3) refuse();
        const std::size_t width = std::size_t(1) << (marker & 0x0F);
        const std::uint64_t count = number(span(at + 2, width), width);
        // Eight-byte integers are signed in this format, so a set top bit would mean a negative
        // count.
        if (width == 8 && count > std::uint64_t(std::numeric_limits<std::int64_t>::max())) refuse();
        return {count, at + 2 + width};
    }

    json integer(std::uint64_t at, std::size_t width) const {
        // Up to four bytes are read as unsigned and eight as two's complement: a single FF is 255,
        // but eight of them are -1. PlistWriter depends on this when it picks widths.
        if (width <= 4) return json(std::int64_t(number(span(at, width), width)));
        if (width == 8) return json(std::int64_t(number(span(at, 8), 8)));
        if (width != 16) refuse();
        // Sixteen bytes: the earlier writer of our states stored every integer
        // unsigned, so a negative one came out as 2^64 plus it with zero high
        // bytes. Read so, it keeps its value; beyond 64 bits nothing is read.
        const std::uint64_t high = number(span(at, 16), 8), low = number(at + 8, 8);
        // The second form is an ordinary sign-extended negative number. The top bit of the low
        // half must be set there, otherwise the value lies below the signed 64-bit range.
        if (high == 0 || (high == ~std::uint64_t(0) && (low >> 63) != 0)) return json(std::int64_t(low));
        refuse();
    }

    // Serves text values and dictionary keys alike. Keys come here directly from container(), so
    // the kind is checked here too, which refuses a key that is not a text.
    json text(std::uint64_t index) {
        const std::uint64_t at = offsetOf(index);
        const std::uint8_t kind = bytes_[at] & 0xF0;
        if (kind != asciiMarker && kind != utf16Marker) refuse();
        const auto [count, body] = countAt(at);
        if (kind == asciiMarker) {
            // The order matters: the range is checked first, then the cost is charged, and only
            // then is memory taken for `count` characters.
            span(body, count);
            charge(count);
            std::string out(reinterpret_cast<const char*>(bytes_.data() + body), std::size_t(count));
            for (const char c : out)
                if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) refuse();
            return json(std::move(out));
        }
        // Besides bounding the text, this keeps count * 2 and count * 5 below from overflowing.
        if (count > tableOffset_ / 2) refuse();
        span(body, count * 2);
        charge(count * 5);  // the units, and up to three bytes of UTF-8 each
        std::u16string units(std::size_t(count), u'\0');
        for (std::uint64_t i = 0; i < count; ++i) units[i] = char16_t(number(body + 2 * i, 2));
        auto out = utf8Of(units);
        // Lone surrogates and NUL are refused here, as utf16Of could not take such a text back on
        // writing.
        if (!out) refuse();
        return json(std::move(*out));
    }

    // Decodes one reference. An object referenced twice is decoded, counted and charged twice,
    // because the JSON result holds separate copies.
    json object(std::uint64_t index, int depth) {
        // Each value but the top one takes a reference of at least one byte,
        // which bounds what shared containers could multiply.
        if (++values_ > bytes_.size()) refuse();
        charge(decodedValueCost);
        const std::uint64_t at = offsetOf(index);
        const std::uint8_t marker = bytes_[at];
        const std::uint8_t low = marker & 0x0F;
        switch (marker & 0xF0) {
            case 0x00:
                if (marker == falseMarker) return json(false);
                if (marker == trueMarker) return json(true);
                refuse();  // null and fill hold no state value
            case intMarker:
                // The low bits are the power of two of the width, so 0 to 4 stand for 1, 2, 4, 8
                // and 16 bytes.
                if (low > 4) refuse();
                return integer(at + 1, std::size_t(1) << low);
            case realMarker: {
                // Four-byte reals are widened to double, which keeps their value; written again
                // they take eight bytes.
                if (low == 2) {
                    const auto bits = std::uint32_t(number(span(at + 1, 4), 4));
                    float value;
                    std::memcpy(&value, &bits, sizeof value);
                    return json(double(value));
                }
                if (low != 3) refuse();
                const std::uint64_t bits = number(span(at + 1, 8), 8);
                double value;
                std::memcpy(&value, &bits, sizeof value);
                return json(value);
            }
            case dataMarker: {
                const auto [count, body] = countAt(at);
                span(body, count);
                charge(count);
                const auto* begin = bytes_.data() + body;
                return json::binary(std::vector<std::uint8_t>(begin, begin + count));
            }
            case asciiMarker:
            case utf16Marker: return text(index);
            case arrayMarker:
            case dictMarker: return container(at, marker & 0xF0, depth);
            default: refuse();  // dates, UIDs and sets have no place in a state here
        }
    }

    json container(std::uint64_t at, std::uint8_t kind, int depth) {
        // The top container has depth 0, so 128 containers may nest, at depths 0 to 127. This also
        // ends a chain of references that leads back to itself.
        if (depth >= audioUnitStateNestingLimit) refuse();
        const auto [count, body] = countAt(at);
        const std::uint64_t refs = kind == dictMarker ? 2 : 1;
        // Dividing first guarantees that count * refs * refSize_ cannot overflow in the next line.
        if (count > tableOffset_ / refs / refSize_) refuse();
        span(body, count * refs * refSize_);
        const auto ref = [&, body = body](std::uint64_t i) { return number(body + i * refSize_, refSize_); };
        if (kind == arrayMarker) {
            json out = json::array();
            for (std::uint64_t i = 0; i < count; ++i) out.push_back(object(ref(i), depth + 1));
            return out;
        }
        json out = json::object();
        // All key references come first and all value references after them. With three entries,
        // entry 1 takes its key from reference 1 and its value from reference 3 + 1 = 4.
        for (std::uint64_t i = 0; i < count; ++i) {
            // Keys bypass object(), so they are counted against the same limit here.
            if (++values_ > bytes_.size()) refuse();
            charge(decodedEntryCost);
            json key = text(ref(i));
            auto& name = key.get_ref<const std::string&>();
            if (out.contains(name)) refuse();  // which of two equal keys holds is anyone's guess
            out[name] = object(ref(count + i), depth + 1);
        }
        return out;
    }

    const AudioUnitStateData& bytes_;
    std::size_t offsetSize_ = 0, refSize_ = 0;
    std::uint64_t objectCount_ = 0, topObject_ = 0, tableOffset_ = 0;
    // Counts references followed, not distinct objects, so shared ones add up each time they are
    // reached.
    std::uint64_t values_ = 0;
    const std::size_t budget_;
    std::size_t spent_ = 0;
};

// Deep equality without recursion; reals compare by value or, failing that,
// by their bits, so that a real that is not a number equals itself.
bool sameStateValues(const json& left, const json& right) {
    // Holds pointers into both trees, which must stay alive and unchanged until the loop ends.
    // Pairs may be visited in any order, since a single difference settles the answer.
    std::vector<std::pair<const json*, const json*>> pending{{&left, &right}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (a->is_number_float() && b->is_number_float()) {
            const double x = a->get<double>(), y = b->get<double>();
            // Equality by value makes 0.0 and -0.0 equal although their bits differ; the bits are
            // consulted only when this fails.
            if (x == y) continue;
            std::uint64_t xBits, yBits;
            std::memcpy(&xBits, &x, sizeof x);
            std::memcpy(&yBits, &y, sizeof y);
            if (xBits != yBits) return false;
            continue;
        }
        if (a->is_array() && b->is_array()) {
            if (a->size() != b->size()) return false;
            for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
            continue;
        }
        if (a->is_object() && b->is_object()) {
            // Keys are unique, so equal sizes plus finding each left key on the right prove that
            // both key sets are the same.
            if (a->size() != b->size()) return false;
            for (auto it = a->begin(); it != a->end(); ++it) {
                const auto other = b->find(it.key());
                if (other == b->end()) return false;
                pending.emplace_back(&*it, &*other);
            }
            continue;
        }
        // A container that gets here faces a value of another kind, so the pair differs. Scalars
        // use the JSON library's comparison, under which the integer 1 equals the real 1.0.
        if (a->is_structured() || b->is_structured() || *a != *b) return false;
    }
    return true;
}

// The smallest of the widths 1, 2, 4 and 8 that holds the number: 255 takes one byte, 256 two and
// 65536 four.
std::size_t widthFor(std::uint64_t largest) {
    if (largest <= 0xFF) return 1;
    if (largest <= 0xFFFF) return 2;
    if (largest <= 0xFFFFFFFF) return 4;
    return 8;
}

// Works in two passes because the width of a reference depends on the number of nodes, which is
// known only once the tree is flat. Good for one write() call: nodes_ is not cleared and out_ is
// moved away. The nodes point into the value passed in, which must not change meanwhile.
class PlistWriter {
public:
    // None when a value cannot be a property list.
    std::optional<AudioUnitStateData> write(const json& top) {
        if (!flatten(top, 0)) return std::nullopt;
        // The highest reference is one less than the node count, so a width that holds the count
        // holds them all. It must be set before emit() writes the first container.
        refSize_ = widthFor(nodes_.size());
        out_.assign(plistMagic.begin(), plistMagic.end());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(nodes_.size());
        for (const auto& node : nodes_) {
            offsets.push_back(out_.size());
            emit(node);
        }
        const std::uint64_t tableOffset = out_.size();
        // Offsets only grow from node to node, so the last one is the largest and decides the
        // width for the table.
        const std::size_t offsetSize = widthFor(offsets.empty() ? 0 : offsets.back());
        for (const std::uint64_t offset : offsets) put(offset, offsetSize);
        // From here on come the 32 trailer bytes in the layout readTrailer() expects: six zeros,
        // the two widths, the node count, the top index and the table offset.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(std::uint8_t(offsetSize));
        out_.push_back(std::uint8_t(refSize_));
        put(nodes_.size(), 8);
        // flatten() adds the top value first, so its index is 0.
        put(0, 8);
        put(tableOffset, 8);
        return std::move(out_);
    }

private:
    struct Node {
        const json* value = nullptr;
        std::u16string key;  // a dictionary key when value is null
        bool ascii = false;
        // Node indices of the children in order; for a dictionary all keys, then all values.
        std::vector<std::uint64_t> refs;
    };

    // Gives `value` the next index, then its children. Returns false at the first value that has
    // no property-list form, after which the nodes are of no use. Children may make nodes_
    // reallocate, so the parent is reached again by index and not through a kept reference.
    bool flatten(const json& value, int depth) {
        const std::size_t index = nodes_.size();
        nodes_.push_back({&value, {}, false, {}});
        switch (value.type()) {
            case json::value_t::boolean:
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
            case json::value_t::number_float:
            case json::value_t::binary: return true;
            case json::value_t::string: return validText(value.get_ref<const std::string&>());
            case json::value_t::array: {
                // The same test as in the reader, so a state that passes it here is not refused
                // for its depth when read.
                if (depth >= audioUnitStateNestingLimit) return false;
                std::vector<std::uint64_t> refs;
                for (const auto& item : value) {
                    refs.push_back(nodes_.size());
                    if (!flatten(item, depth + 1)) return false;
                }
                nodes_[index].refs = std::move(refs);
                return true;
            }
            case json::value_t::object: {
                if (depth >= audioUnitStateNestingLimit) return false;
                std::vector<std::uint64_t> keys, values;
                // Keys are numbered in a pass of their own before any value. For {"a": 1, "b": 2}
                // the dictionary is node 0, the keys are 1 and 2, the values 3 and 4, and its
                // references become 1, 2, 3, 4.
                for (const auto& [name, item] : value.items()) {
                    auto units = utf16Of(name);
                    if (!units) return false;
                    keys.push_back(nodes_.size());
                    nodes_.push_back({nullptr, std::move(*units), isASCII(name), {}});
                }
                for (const auto& [name, item] : value.items()) {
                    values.push_back(nodes_.size());
                    if (!flatten(item, depth + 1)) return false;
                }
                keys.insert(keys.end(), values.begin(), values.end());
                nodes_[index].refs = std::move(keys);
                return true;
            }
            default: return false;  // null and discarded values have no property-list form
        }
    }

    static bool isASCII(std::string_view text) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) > 0x7F) return false;
        return true;
    }
    static bool validText(const std::string& text) { return utf16Of(text).has_value(); }

    // Writes the low `width` bytes, highest first, the reverse of number(). Higher bytes are
    // dropped silently, so the caller must pick a width that fits.
    void put(std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out_.push_back(std::uint8_t(value >> (8 * i)));
    }

    // Counts up to 14 fit into the marker. 15 is the sign that an integer follows, so a text of 15
    // ASCII characters already starts 5F 10 0F.
    void head(std::uint8_t kind, std::uint64_t count) {
        if (count < 0x0F) {
            out_.push_back(std::uint8_t(kind | count));
            return;
        }
        out_.push_back(std::uint8_t(kind | 0x0F));
        unsignedInteger(count);
    }

    // Above the signed range as the earlier writer did; it reads back as the
    // signed integer of the same bits, as it always has.
    void unsignedInteger(std::uint64_t value) {
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            out_.push_back(intMarker | 4);
            put(0, 8);
            put(value, 8);
            return;
        }
        // Short widths are read back as unsigned, so 200 may take a single byte and stay positive.
        // 300 becomes 11 01 2C, where the low bits 1 stand for two bytes.
        const std::size_t width = widthFor(value);
        out_.push_back(std::uint8_t(intMarker | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
        put(value, width);
    }

    void text(const std::u16string& units, bool ascii) {
        head(ascii ? asciiMarker : utf16Marker, units.size());
        // A single byte per unit loses nothing for ASCII, as the high byte of each unit is zero.
        for (const char16_t unit : units) put(unit, ascii ? 1 : 2);
    }

    // Writes one node and relies on flatten() having accepted it; the default branch would write
    // nothing and leave an offset without an object.
    void emit(const Node& node) {
        if (!node.value) return text(node.key, node.ascii);
        const json& value = *node.value;
        switch (value.type()) {
            case json::value_t::boolean: out_.push_back(value.get<bool>() ? trueMarker : falseMarker); return;
            case json::value_t::number_integer: {
                const std::int64_t number = value.get<std::int64_t>();
                if (number >= 0) return unsignedInteger(std::uint64_t(number));
                // Negative numbers take eight bytes whatever their size, since the reader takes
                // shorter ones as unsigned: -1 in one byte would come back as 255.
                out_.push_back(intMarker | 3);
                return put(std::uint64_t(number), 8);
            }
            case json::value_t::number_unsigned: return unsignedInteger(value.get<std::uint64_t>());
            case json::value_t::number_float: {
                const double number = value.get<double>();
                std::uint64_t bits;
                std::memcpy(&bits, &number, sizeof bits);
                out_.push_back(realMarker | 3);
                return put(bits, 8);
            }
            case json::value_t::binary: {
                const auto& bytes = value.get_binary();
                head(dataMarker, bytes.size());
                out_.insert(out_.end(), bytes.begin(), bytes.end());
                return;
            }
            case json::value_t::string: {
                const std::string& utf8 = value.get_ref<const std::string&>();
                // The dereference holds because flatten() has already converted this same text
                // successfully.
                return text(*utf16Of(utf8), isASCII(utf8));
            }
            case json::value_t::array:
            case json::value_t::object: {
                const bool dictionary = value.is_object();
                // The count is of entries, and each entry has two references, hence the halving.
                head(dictionary ? dictMarker : arrayMarker, dictionary ? node.refs.size() / 2 : node.refs.size());
                for (const std::uint64_t ref : node.refs) put(ref, refSize_);
                return;
            }
            default: return;
        }
    }

    std::vector<Node> nodes_;
    std::size_t refSize_ = 1;
    AudioUnitStateData out_;
};

}  // namespace

std::optional<AudioUnitStateData> serializeAudioUnitState(const std::optional<AudioUnitStateDictionary>& state) {
    // Only a dictionary is written, matching the reader, which refuses any other top value.
    if (!state || !state->is_object()) return std::nullopt;
    return PlistWriter().write(*state);
}

std::optional<AudioUnitStateDictionary> decodeAudioUnitState(const AudioUnitStateData& data, AudioUnitStateRefusal* refusal) {
    return PlistReader(data).read(refusal);
}

bool audioUnitStatesEqual(const std::optional<AudioUnitStateData>& left, const std::optional<AudioUnitStateData>& right) {
    if (!left && !right) return true;
    if (!left || !right) return false;
    // Settles the common case without decoding, and also makes two identical states equal when
    // neither can be decoded. If the bytes differ and either side cannot be decoded, the states
    // count as different.
    if (*left == *right) return true;
    const auto l = decodeAudioUnitState(*left);
    if (!l) return false;
    const auto r = decodeAudioUnitState(*right);
    return r && sameStateValues(*l, *r);
}

void throwInvalidAudioUnitState(const std::string& displayName, AudioUnitStateRefusal refusal) {
    throw InsertsHostError::invalidState(
        displayName + ": " +
        localized(refusal == AudioUnitStateRefusal::tooLarge ? "inserts.state.tooLarge" : "inserts.compare.stateInvalid"));
}

}  // namespace tarvello
