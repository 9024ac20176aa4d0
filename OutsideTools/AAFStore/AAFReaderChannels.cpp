// Which channel of a multichannel clip is which: what the sources' names say,
// else what the file's sound descriptor assigns, else the order the writing
// application lays its channels in, else their position.
#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {
namespace {

using Role = AAFChannelRole;

struct ChannelName {
    std::string_view token;  // lower case
    Role role;
};

// The channel suffixes workstations give the mono files of a multichannel clip.
// The vocabulary has one role a side for surrounds, so side and rear share it;
// a wide left or right is folded with its side; a mono or centre surround is
// the layout's one surround; a top surround has none.
constexpr std::array<ChannelName, 19> channelNames = {{
    {"l", Role::left},           {"r", Role::right},          {"c", Role::center},        {"lfe", Role::lfe},
    {"ls", Role::leftSurround},  {"rs", Role::rightSurround}, {"lt", Role::left},         {"rt", Role::right},
    {"lss", Role::leftSurround}, {"rss", Role::rightSurround}, {"lsr", Role::leftSurround}, {"rsr", Role::rightSurround},
    {"lrs", Role::leftSurround}, {"rrs", Role::rightSurround}, {"lc", Role::left},         {"rc", Role::right},
    {"cs", Role::monoSurround},  {"ts", Role::unknown},       {"s", Role::monoSurround},
}};

constexpr std::array<std::string_view, 8> audioExtensions = {".wav", ".wave", ".bwf", ".aif", ".aiff", ".aifc", ".mxf", ".caf"};

// The channel a name ends with ("Amb.Ls", "Amb_01.LFE.wav"), as its lower-case token.
std::optional<ChannelName> channelOfName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string text = unicode::lowercased(*name);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (std::string_view extension : audioExtensions)
        if (text.size() > extension.size() && text.ends_with(extension)) {
            text.resize(text.size() - extension.size());
            break;
        }
    const auto cut = text.find_last_of("._- ");
    if (cut == std::string::npos || cut == 0) return std::nullopt;
    const std::string_view token = std::string_view(text).substr(cut + 1);
    for (const ChannelName& known : channelNames)
        if (known.token == token) return known;
    return std::nullopt;
}

constexpr Role L = Role::left, R = Role::right, C = Role::center, LFE = Role::lfe, Ls = Role::leftSurround,
               Rs = Role::rightSurround, S = Role::monoSurround;

// SMPTE (and WAVE) order, which stays where nothing else decides.
std::optional<std::vector<Role>> smpteOrder(std::size_t count) {
    if (count == 2) return std::vector<Role>{L, R};
    if (count == 6) return std::vector<Role>{L, R, C, LFE, Ls, Rs};
    if (count == 8) return std::vector<Role>{L, R, C, LFE, Ls, Rs, Ls, Rs};
    return std::nullopt;
}

// The workstation lays the mono files of a multichannel clip in film order:
// LCR, 5.0, 5.1, 6.1 and 7.1 (four channels are LCRS or quad, which only names tell).
std::optional<std::vector<Role>> filmOrder(std::size_t count) {
    if (count == 2) return std::vector<Role>{L, R};
    if (count == 3) return std::vector<Role>{L, C, R};
    if (count == 5) return std::vector<Role>{L, C, R, Ls, Rs};
    if (count == 6) return std::vector<Role>{L, C, R, Ls, Rs, LFE};
    if (count == 7) return std::vector<Role>{L, C, R, Ls, S, Rs, LFE};
    if (count == 8) return std::vector<Role>{L, C, R, Ls, Rs, Ls, Rs, LFE};
    return std::nullopt;
}

// The events of placed channels, and for each the names of the tracks its chain passes.
template <class Placed>
std::pair<std::vector<const AAFClipEvent*>, std::vector<std::vector<std::string>>> eventsAndSlotNames(
    const std::vector<const Placed*>& channels) {
    std::pair<std::vector<const AAFClipEvent*>, std::vector<std::vector<std::string>>> split;
    for (const Placed* placed : channels) {
        split.first.push_back(&placed->event);
        split.second.push_back(placed->slotNames);
    }
    return split;
}

}  // namespace

std::vector<AAFChannelRole> AAFCompositionReader::speakerRoles(std::uint32_t mask, std::int64_t channels) {
    // WAVE's speaker bits in their order; the vocabulary folds back and side
    // surrounds into one role a side, and left and right of centre into left and right.
    constexpr Role bits[] = {L, R, C, LFE, Ls, Rs, L, R, S, Ls, Rs};
    std::vector<Role> roles;
    for (std::uint32_t bit = 0; bit < 32 && static_cast<std::int64_t>(roles.size()) < channels; ++bit)
        if (mask & (1u << bit)) roles.push_back(bit < std::size(bits) ? bits[bit] : Role::unknown);
    // A mask that names fewer speakers than channels says nothing of the rest.
    if (mask == 0 || static_cast<std::int64_t>(roles.size()) != channels) return {};
    return roles;
}

std::vector<AAFChannelRole> AAFCompositionReader::assignedRoles(const AAFAUID& assignment, std::int64_t channels) {
    // The digital cinema channel configurations, as a label stored as an AUID:
    // the configuration's number in byte 7, the label's version in byte 15.
    static const AAFAUID configuration = aafAUID("04020210-0301-0000-060e-2b3404010101");
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 7 && assignment[i] != configuration[i]) return {};
    const Role U = Role::unknown;
    std::vector<Role> layout;
    switch (assignment[7]) {
        case 1: layout = {L, R, C, LFE, Ls, Rs, U, U}; break;  // 5.1, then hearing and visually impaired
        case 2: layout = {L, R, C, LFE, Ls, Rs, S, U}; break;  // 6.1: centre surround, then unused
        case 3: layout = {L, R, C, LFE, Ls, Rs, L, R}; break;  // 7.1 with left and right centre
        case 5: layout = {L, R, C, LFE, Ls, Rs, Ls, Rs}; break;  // 7.1 with side and rear surrounds
        default: return {};  // a wild track assigns none
    }
    if (channels < 1 || channels > static_cast<std::int64_t>(layout.size())) return {};
    layout.resize(static_cast<std::size_t>(channels));
    return layout;
}

std::vector<AAFChannelRole> AAFCompositionReader::channelRoles(const std::vector<const Placed*>& channels, bool monoSources,
                                                               const std::string& path) {
    const auto [events, slotNames] = eventsAndSlotNames(channels);
    return channelRoles(events, monoSources, path, slotNames);
}

std::optional<std::vector<AAFChannelRole>> AAFCompositionReader::namedRoles(const std::vector<const Placed*>& channels) {
    const auto [events, slotNames] = eventsAndSlotNames(channels);
    return namedRoles(events, slotNames);
}

std::optional<std::vector<AAFChannelRole>> AAFCompositionReader::namedRoles(
    const std::vector<const AAFClipEvent*>& channels, const std::vector<std::vector<std::string>>& slotNames) {
    const std::size_t count = channels.size();
    // Names decide where each channel's names one channel, each another.
    auto byNames = [&](auto&& nameOf) -> std::optional<std::vector<Role>> {
        std::vector<Role> roles;
        std::set<std::string_view> tokens;
        for (std::size_t i = 0; i < count; ++i) {
            const auto channel = channelOfName(nameOf(i));
            if (!channel || !tokens.insert(channel->token).second) return std::nullopt;
            roles.push_back(channel->role);
        }
        return roles;
    };
    if (auto roles = byNames([&](std::size_t i) { return channels[i]->clipName; })) return roles;
    // A master clip names its tracks by channel ("Amb.Ls"), as our exports and
    // workstations do: the first track of the chain that names one.
    if (slotNames.size() == count)
        if (auto roles = byNames([&](std::size_t i) -> std::optional<std::string> {
                for (const std::string& name : slotNames[i])
                    if (channelOfName(name)) return name;
                return std::nullopt;
            }))
            return roles;
    return byNames([&](std::size_t i) -> std::optional<std::string> {
        const auto essence = std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                          [&](const auto& s) { return s.id == channels[i]->essenceID; });
        return essence == timeline_.essences.end() ? std::nullopt : essence->sourceName;
    });
}

std::optional<AAFChannelRole> AAFCompositionReader::layoutRole(std::size_t slot, std::size_t count) const {
    auto order = fromWorkstation() ? filmOrder(count) : std::nullopt;
    if (!order) order = smpteOrder(count);
    if (!order || slot >= order->size()) return std::nullopt;
    return (*order)[slot];
}

std::vector<AAFChannelRole> AAFCompositionReader::channelRoles(const std::vector<const AAFClipEvent*>& channels,
                                                               bool monoSources, const std::string& path,
                                                               const std::vector<std::vector<std::string>>& slotNames) {
    const std::size_t count = channels.size();
    if (auto roles = namedRoles(channels, slotNames)) return *roles;
    // The channels of one file: as its descriptor assigns them, else in the order
    // of its format (WAVE's is SMPTE's).
    if (!monoSources && count > 0 &&
        std::all_of(channels.begin(), channels.end(), [&](const auto* e) { return e->essenceID == channels.front()->essenceID; }))
        if (auto assigned = descriptorRoles_.find(channels.front()->essenceID);
            assigned != descriptorRoles_.end() && assigned->second.size() == count)
            return assigned->second;
    if (count <= 2) return smpteOrder(count).value_or(std::vector<Role>(count, Role::unknown));
    if (!monoSources)
        if (auto roles = smpteOrder(count)) return *roles;
    if (monoSources && fromWorkstation())
        if (auto roles = filmOrder(count)) return *roles;
    const auto roles = smpteOrder(count);
    const std::string name = channels.front()->clipName.value_or("a clip");
    if (reportedChannelOrders_.insert(name).second)
        unsupported("channel-order",
                    "the channels of \"" + name + "\" (" + std::to_string(count) +
                        (monoSources ? ") are not named and the writing application's order is not known; "
                                     : ") are not named and their file does not say its layout; ") +
                        (roles ? "they are read in SMPTE order" : "they are read without roles"),
                    path, false);
    return roles.value_or(std::vector<Role>(count, Role::unknown));
}

}  // namespace tarvello
