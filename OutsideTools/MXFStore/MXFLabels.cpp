#include <array>

#include "MXFStore.h"

namespace tarvello::mxf {

namespace {

struct KnownChannel {
    std::string_view symbol, name;
    std::uint8_t number;
};
constexpr std::array<KnownChannel, 12> knownChannels{{
    {"L", "Left", 0x01},
    {"R", "Right", 0x02},
    {"C", "Center", 0x03},
    {"LFE", "LFE", 0x04},
    {"Ls", "Left Surround", 0x05},
    {"Rs", "Right Surround", 0x06},
    {"Lss", "Left Side Surround", 0x07},
    {"Rss", "Right Side Surround", 0x08},
    {"Lrs", "Left Rear Surround", 0x09},
    {"Rrs", "Right Rear Surround", 0x0a},
    {"HI", "Hearing Impaired", 0x0e},
    {"VIN", "Visually Impaired-Narrative", 0x0f},
}};

struct KnownSoundfield {
    std::string_view configuration, name;
    std::uint8_t number;
    // The channels that make up the soundfield; others in the text are labelled beside it.
    std::array<std::string_view, 8> members;
};
constexpr std::array<KnownSoundfield, 2> knownSoundfields{{
    {"51", "5.1", 0x01, {"L", "R", "C", "LFE", "Ls", "Rs"}},
    {"71", "7.1DS", 0x02, {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"}},
}};

}  // namespace

MCALayout mcaLayout(std::string_view configuration, std::size_t channelCount) {
    const std::size_t slash = configuration.find('/');
    if (slash == std::string_view::npos) throw Failure("the sound configuration names no soundfield");
    const std::string_view field = configuration.substr(0, slash);
    const KnownSoundfield* soundfield = nullptr;
    for (const auto& known : knownSoundfields)
        if (known.configuration == field) soundfield = &known;
    if (!soundfield) throw Failure("unknown soundfield " + std::string(field));

    MCALayout layout;
    layout.symbol = "sg" + std::string(field);
    layout.name = soundfield->name;
    layout.dictionaryID = labels::cinemaSoundfieldLabel(soundfield->number);
    std::size_t members = 0;
    std::uint32_t channel = 0;
    std::string_view rest = configuration.substr(slash + 1);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view symbol = rest.substr(0, comma);
        ++channel;
        if (symbol != "-") {
            const KnownChannel* known = nullptr;
            for (const auto& candidate : knownChannels)
                if (candidate.symbol == symbol) known = &candidate;
            if (!known) throw Failure("unknown channel label " + std::string(symbol));
            for (const MCALabel& earlier : layout.channels)
                if (earlier.symbol == symbol) throw Failure("channel label " + std::string(symbol) + " given twice");
            MCALabel label;
            label.symbol = known->symbol;
            label.name = known->name;
            label.dictionaryID = labels::cinemaChannelLabel(known->number);
            label.channel = channel;
            for (std::string_view member : soundfield->members) label.inSoundfield |= member == symbol;
            members += label.inSoundfield ? 1 : 0;
            layout.channels.push_back(std::move(label));
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    std::size_t expected = 0;
    for (std::string_view member : soundfield->members) expected += member.empty() ? 0 : 1;
    if (members != expected) throw Failure("the " + layout.name + " soundfield lacks channels");
    if (channel != channelCount)
        throw Failure("the sound configuration names " + std::to_string(channel) + " channels for " +
                      std::to_string(channelCount) + " inputs");
    return layout;
}

}  // namespace tarvello::mxf
