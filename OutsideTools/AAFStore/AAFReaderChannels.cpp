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
// a wide left or right is folded with its side, a centre or top surround has none.
constexpr std::array<ChannelName, 19> channelNames = {{
    {"l", Role::left},           {"r", Role::right},          {"c", Role::center},        {"lfe", Role::lfe},
    {"ls", Role::leftSurround},  {"rs", Role::rightSurround}, {"lt", Role::left},         {"rt", Role::right},
    {"lss", Role::leftSurround}, {"rss", Role::rightSurround}, {"lsr", Role::leftSurround}, {"rsr", Role::rightSurround},
    {"lrs", Role::leftSurround}, {"rrs", Role::rightSurround}, {"lc", Role::left},         {"rc", Role::right},
    {"cs", Role::unknown},       {"ts", Role::unknown},       {"s", Role::unknown},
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
               Rs = Role::rightSurround;

// SMPTE (and WAVE) order, which stays where nothing else decides.
std::optional<std::vector<Role>> smpteOrder(std::size_t count) {
    if (count == 2) return std::vector<Role>{L, R};
    if (count == 6) return std::vector<Role>{L, R, C, LFE, Ls, Rs};
    if (count == 8) return std::vector<Role>{L, R, C, LFE, Ls, Rs, Ls, Rs};
    return std::nullopt;
}

// The workstation lays the mono files of a multichannel clip in film order.
std::optional<std::vector<Role>> filmOrder(std::size_t count) {
    if (count == 2) return std::vector<Role>{L, R};
    if (count == 6) return std::vector<Role>{L, C, R, Ls, Rs, LFE};
    if (count == 8) return std::vector<Role>{L, C, R, Ls, Rs, Ls, Rs, LFE};
    return std::nullopt;
}

}  // namespace

std::vector<AAFChannelRole> AAFCompositionReader::channelRoles(const std::vector<const AAFClipEvent*>& channels,
                                                               bool monoSources, const std::string& path) {
    const std::size_t count = channels.size();
    // Names decide where each channel's names one channel, each another.
    auto byNames = [&](auto&& nameOf) -> std::optional<std::vector<Role>> {
        std::vector<Role> roles;
        std::set<std::string_view> tokens;
        for (const AAFClipEvent* event : channels) {
            const auto channel = channelOfName(nameOf(*event));
            if (!channel || !tokens.insert(channel->token).second) return std::nullopt;
            roles.push_back(channel->role);
        }
        return roles;
    };
    if (auto roles = byNames([](const AAFClipEvent& e) { return e.clipName; })) return *roles;
    if (auto roles = byNames([&](const AAFClipEvent& e) -> std::optional<std::string> {
            const auto essence = std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                              [&](const auto& s) { return s.id == e.essenceID; });
            return essence == timeline_.essences.end() ? std::nullopt : essence->sourceName;
        }))
        return *roles;
    // The channels of one file are in the order of its format (WAVE's is SMPTE's),
    // and so are a descriptor's assigned channels.
    if (!monoSources || count <= 2) return smpteOrder(count).value_or(std::vector<Role>(count, Role::unknown));
    if (fromWorkstation())
        if (auto roles = filmOrder(count)) return *roles;
    const auto roles = smpteOrder(count);
    const std::string name = channels.front()->clipName.value_or("a clip");
    if (reportedChannelOrders_.insert(name).second)
        unsupported("channel-order",
                    "the channels of \"" + name + "\" (" + std::to_string(count) +
                        ") are not named and the writing application's order is not known; " +
                        (roles ? "they are read in SMPTE order" : "they are read without roles"),
                    path, false);
    return roles.value_or(std::vector<Role>(count, Role::unknown));
}

}  // namespace tarvello
