#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPFrameReader.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"

namespace tarvello {

using DCPProgress = std::function<void(double)>;
using DCPCancellationProbe = std::function<bool()>;

// What the DCP job runner builds packages with.
class DCPEssenceBackend {
public:
    virtual ~DCPEssenceBackend() = default;
    // The published package folder; throws the build's error.
    virtual std::filesystem::path run(const DCPAuthoringPlan& plan, const DCPProgress& progress,
                                      const DCPCancellationProbe& isCancelled) = 0;
};

// The process-wide backend; empty until the launch installs one.
std::shared_ptr<DCPEssenceBackend> installedDCPEssenceBackend();
void installDCPEssenceBackend(std::shared_ptr<DCPEssenceBackend> backend);

// Builds packages with the cinema tools: frame encoder, MXF wrapper and inspector.
class ToolchainDCPBackend : public DCPEssenceBackend {
public:
    explicit ToolchainDCPBackend(VadeziDCPToolchain toolchain) : toolchain(std::move(toolchain)) {}
    VadeziDCPToolchain toolchain;

    // Fills the process-wide slot when it is empty and the bundle has the tools.
    static void installIfAvailable();
    // The launch hook's names for the same: fill the slot, and whether it is filled.
    static void registerIfAvailable() { installIfAvailable(); }
    static bool isRegistered() { return installedDCPEssenceBackend() != nullptr; }

    std::filesystem::path run(const DCPAuthoringPlan& plan, const DCPProgress& progress,
                              const DCPCancellationProbe& isCancelled) override;
    // Free space a build needs: both the intermediate and the track files, plus 10 %.
    static std::int64_t requiredBytes(const DCPAuthoringPlan& plan);
    std::filesystem::path finishPackage(const DCPAuthoringPlan& plan, const std::filesystem::path& work,
                                        const std::filesystem::path& package, const DCPProgress& progress,
                                        const DCPCancellationProbe& isCancelled) const;
    static void registerWorkingFolder(const std::filesystem::path& folder);
    static void removeWorkFolder(const std::filesystem::path& folder);

    // ---- Picture ----

    // Bounded hand-over of decoded frames from the producer to the coordinator.
    class Bildpuffer {
    public:
        struct Element {
            std::int64_t index = 0;
            std::vector<std::uint16_t> daten;
        };
        bool ablegen(std::int64_t index, std::vector<std::uint16_t> daten);
        std::optional<Element> entnehmen();
        void abschliessen();

    private:
        std::mutex lock_;
        std::condition_variable bedingung_;
        std::deque<Element> schlange_;
        bool abgeschlossen_ = false;
        static constexpr std::size_t maximum = 3;
    };

    // Keeps the first error and drops later ones.
    class Fehlerspeicher {
    public:
        void merken(std::exception_ptr error);
        std::exception_ptr ersterFehler() const;

    private:
        mutable std::mutex lock_;
        std::exception_ptr ersterFehler_;
    };

    // Encodes every frame of the plan into "j2c" of the work folder.
    void encodePicture(const DCPAuthoringPlan& plan, const std::filesystem::path& work, VadeziDCPFrameReader& reader,
                       const DCPProgress& progress, const DCPCancellationProbe& isCancelled) const;
    // Opens the source for the picture phase and runs `body` with the reader.
    static void withFrameReader(const DCPAuthoringPlan& plan,
                                const std::function<void(VadeziDCPFrameReader&)>& body);
    static std::int64_t frameByteCap(std::int64_t bitrateMbps, VadeziEditRate editRate);
    static std::int64_t encoderParallelism();
    static std::int64_t encoderParallelism(std::int64_t performanceCores, SystemPressure pressure);
    // The frame's X'Y'Z' samples placed in the container raster, little-endian bytes.
    static std::vector<std::uint8_t> containerRaster(const std::vector<std::uint16_t>& frame,
                                                     const DCPContainerPlacement& placement);
    // Empty when the codestream's header fits the container, else the failure text.
    static std::optional<std::string> codestreamHeaderFault(const std::filesystem::path& codestream,
                                                            const DCPContainerPlacement& placement);
    static std::vector<std::string> pictureWrapArguments(const std::string& assetID, std::int64_t editRateNumerator,
                                                         const std::filesystem::path& j2c,
                                                         const std::filesystem::path& output);

    // ---- Sound ----

    // One 48 kHz 24-bit mono file per channel in `folder`, in channel order.
    static std::vector<std::filesystem::path> writeChannelFiles(const DCPAuthoringPlan& plan,
                                                                const std::filesystem::path& folder);
    static void writeChannelFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                 std::int64_t sampleCount);
    static void resampleChannelFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                    std::int64_t sampleCount, bool conform1001);
    static void writeSilentChannelFile(const std::filesystem::path& target, std::int64_t sampleCount);
    static std::vector<std::uint8_t> wavHeader(std::uint32_t dataBytes);
    static void pack24(const float* samples, std::size_t count, std::vector<std::uint8_t>& out);
    // The channels are labelled as the composition names them, with the package's sound language.
    static std::vector<std::string> soundWrapArguments(const DCPAuthoringPlan& plan, const std::string& assetID,
                                                       std::int64_t editRateNumerator,
                                                       const std::vector<std::filesystem::path>& channelFiles,
                                                       const std::filesystem::path& output);
};

}  // namespace tarvello
