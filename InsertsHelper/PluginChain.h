#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>
#include <nlohmann/json.hpp>

namespace tarvello::insertshelper {

// Host features shared by every instance in this helper: URIDs, options, log,
// and a worker that runs synchronously (renders here are offline).
class HostFeatures;

// One loaded plug-in with its port buffers.
class PluginUnit;

// The plug-ins of one chain, in a lilv world that never runs dynamic manifests.
class PluginChain {
public:
    PluginChain(double sampleRate, std::uint32_t maxFrames, std::uint32_t channels);
    ~PluginChain();

    struct Identity {
        std::string uri;
        std::string name;
        std::uint32_t type = 0, subType = 0, manufacturer = 0;
    };
    // The plug-in with these codes, or an error text; `uri` (may be empty)
    // picks one of several with the same codes.
    const LilvPlugin* find(std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer, const std::string& uri,
                           std::string& error);
    const LilvPlugin* findURI(const std::string& uri);
    Identity identify(const LilvPlugin* plugin);

    // Instantiates and appends; an error text when it cannot.
    std::string load(const LilvPlugin* plugin);
    std::size_t size() const { return units_.size(); }
    PluginUnit& unit(std::size_t index) { return *units_.at(index); }
    // Name, main audio inputs and outputs, and whether it takes time:Position.
    nlohmann::json describe(std::size_t index);

    // The channels every later run renders (1 or 2).
    void setChannels(std::uint32_t channels);
    std::uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    void activate();
    // Deactivates and activates every unit: a clean state, as before the first block.
    void reset();
    // Frames of latency of every unit, probed with silent blocks until each
    // reads the same twice; the units are reset afterwards.
    std::vector<double> probeLatency();
    // Frames of latency every unit reports now, without running it.
    std::vector<double> currentLatencies() const;
    // How often the unit reported another latency while it ran.
    std::uint64_t latencyChanges(std::size_t index) const;
    // Renders `frames` through every unit in order, from `input` to `output`.
    void run(const std::vector<const float*>& input, const std::vector<float*>& output, std::uint32_t frames,
             const struct TransportState& transport);
    std::uint64_t positionDeliveries() const;
    // One unit's deliveries, and the tempo it was told last.
    std::uint64_t positionDeliveries(std::size_t index) const;
    double deliveredTempo(std::size_t index) const;

    nlohmann::json saveState(std::size_t index);
    std::string restoreState(std::size_t index, const nlohmann::json& state);
    bool setPort(std::size_t index, const std::string& symbol, float value);

    // What an editor needs of a unit: its control ports (index, symbol, name,
    // range, value, direction), the buffer of one, its instance and features.
    nlohmann::json controlPorts(std::size_t index);
    float* control(std::size_t index, std::uint32_t port);
    bool isControlInput(std::size_t index, std::uint32_t port);
    std::string portSymbol(std::size_t index, std::uint32_t port);
    LilvInstance* instance(std::size_t index);
    const LilvPlugin* plugin(std::size_t index);
    const LV2_Feature* const* unitFeatures(std::size_t index);
    LV2_URID_Map* uridMap();
    LV2_URID_Unmap* uridUnmap();
    LilvWorld* world() { return world_; }
    // The unit's factory presets ("uri", "name"), ordered by URI.
    nlohmann::json presets(std::size_t index);
    // Applies a preset's port values and state; an error text when it cannot.
    std::string applyPreset(std::size_t index, const std::string& uri);

private:
    LilvWorld* world_;
    std::unique_ptr<HostFeatures> features_;
    std::vector<std::unique_ptr<PluginUnit>> units_;
    std::vector<std::vector<float>> scratch_;
    double sampleRate_;
    std::uint32_t maxFrames_;
    std::uint32_t channels_;
};

struct TransportState {
    double samplePosition = 0;
    double tempo = 120;
    bool playing = false;
    bool changed = false;
    std::uint32_t numerator = 4;
    std::uint32_t denominator = 4;
};

}  // namespace tarvello::insertshelper
