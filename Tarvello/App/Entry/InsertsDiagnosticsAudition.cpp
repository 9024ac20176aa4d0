#include "Tarvello/App/Entry/InsertsDiagnosticsAudition.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <string>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello::PostInsertsPlayerDiagnostics {
namespace {

using json = nlohmann::json;

// A buffer the clock paces comfortably and the sink grants without fuss.
constexpr AudioOutputFormat deviceFormat{48000, 2, 512};

class PlayerAudition final : public Audition {
public:
    PlayerAudition(PostInsertsPlayerAuditionInput input, std::unique_ptr<PostInsertsPlayerAudition> audition)
        : input_(std::move(input)), audition_(std::move(audition)) {
        const std::string identity = makeUUIDString();
        audition_->adoptIdentity(identity);
    }
    ~PlayerAudition() override { shutdown(); }

    // Returns once the device plays the clock: a fresh sound-server stream
    // may take a while before it asks for its first frames.
    void start() override {
        audition_->start();
        const auto origin = audition_->clock()->cursor.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (audition_->clock()->cursor.load() == origin && audition_->isPlaying() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    float takePeak() override { return audition_->metering()->takeSnapshot().peakAll; }
    double position() override { return audition_->currentTime(); }

    std::optional<std::string> audibleIdentity() override { return audition_->audibleIdentity(); }

    // The engine picks the slot and retires superseded ones itself.
    void installChain(const InsertsConfig& chain, const std::string& identity) override {
        audition_->installChain(chain, identity);
    }

    void requestIdentity(const std::string& identity) override { audition_->request(identity); }
    bool isTransitioning() override { return audition_->output()->transitioning.load(std::memory_order_acquire); }
    bool needsRebuild() override { return audition_->needsRebuild(); }

    // Every unit renders in a helper process of its lane, never in here.
    std::vector<bool> liveUnitsInProcess() override {
        return std::vector<bool>(audition_->liveBindings().size(), false);
    }

    json diagnostics() override {
        json report;
        for (const auto& [key, value] : audition_->diagnosticsReport()) {
            if (key == "outputSampleRate" || key == "latencySeconds")
                report[key] = value;
            else
                report[key] = std::int64_t(value);
        }
        return report;
    }

    void shutdown() override {
        if (shut_) return;
        shut_ = true;
        // The lanes read the input until they are stopped, so its folder goes after.
        audition_->shutdown();
        try {
            input_.cleanUp();
        } catch (const std::exception&) {
        }
    }

private:
    PostInsertsPlayerAuditionInput input_;
    std::unique_ptr<PostInsertsPlayerAudition> audition_;
    bool shut_ = false;
};

}  // namespace

AuditionFactory playerAuditionFactory(AuditionOutputMaker output) {
    if (!output)
        output = [] {
            PulseAudioOutputOptions options;
            options.format = deviceFormat;
            options.streamName = "Inserts self-test";
            return std::shared_ptr<AudioOutput>(makePulseAudioOutput(options));
        };
    return [output](const std::filesystem::path& source, const InsertsConfig& chain,
                    double ceilingDBTP) -> std::unique_ptr<Audition> {
        const auto input = PostInsertsPlayerAuditionInput::prepare(source, {}, false, {});
        try {
            PostInsertsPlayerAudition::Options options;
            options.ceilingDBTP = ceilingDBTP;
            auto audition = PostInsertsPlayerAudition::make(input, chain, output(), options);
            return std::make_unique<PlayerAudition>(input, std::move(audition));
        } catch (...) {
            try {
                input.cleanUp();
            } catch (const std::exception&) {
            }
            throw;
        }
    };
}

}  // namespace tarvello::PostInsertsPlayerDiagnostics
