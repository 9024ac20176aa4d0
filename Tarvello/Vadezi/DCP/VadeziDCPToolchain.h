#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

class ChildRegistry;

// The cinema tools of the bundle: the frame encoder and the MXF wrapper and
// inspector, all in the bundle's tools folder.
struct VadeziDCPToolchain {
    std::filesystem::path vadeziJcodec;
    std::filesystem::path asdcpWrap;
    std::filesystem::path asdcpInfo;
    // Handed to every tool as LD_LIBRARY_PATH; the located toolchain sets the tools folder.
    std::optional<std::string> libraryPath;
    // "bundled", optionally followed by "; " and the wrapper's version line.
    std::string description;

    static constexpr std::string_view jcodecName = "vadezi-jcodec";
    static constexpr std::string_view wrapName = "asdcp-wrap";
    static constexpr std::string_view infoName = "asdcp-info";

    // The tools of the bundle, or none when one of them is not an executable file.
    static std::optional<VadeziDCPToolchain> locateInBundle(bool probeVersion);
    // The same for a given tools folder.
    static std::optional<VadeziDCPToolchain> locateIn(const std::filesystem::path& toolsFolder, bool probeVersion);

    bool toolsAreExecutable() const;
    // A copy whose description carries the wrapper's version line ("?" when it gives none).
    VadeziDCPToolchain probingVersion() const;

    using CancellationProbe = std::function<bool()>;

    // Runs one tool and blocks until it has ended. Standard output and error go
    // to one log file in the temporary workspace, read once after the exit and
    // deleted. Returns that text on exit status 0; throws VadeziDCPProcessError
    // on another status or a cancellation, and the custody's or the launch's
    // error unchanged.
    static std::string run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& libraryPath, const std::optional<std::string>& input,
                           const CancellationProbe& isCancelled, ChildRegistry& registry);
};

// A failed or cancelled tool run.
class VadeziDCPProcessError : public LocalizedError {
public:
    enum class Kind { failed, cancelled };

    static VadeziDCPProcessError failed(std::string tool, std::int32_t status, std::string output);
    static VadeziDCPProcessError cancelled();

    Kind kind() const { return kind_; }
    const std::string& tool() const { return tool_; }
    // Exit status; -1 when the log file could not be opened.
    std::int32_t status() const { return status_; }
    // Everything the tool wrote to standard output and error.
    const std::string& output() const { return output_; }

    // The user's text: the known cause of the last line with content, else a
    // pointer to the technical log; never the tool's name or status.
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    // The text of the first known cause found in one output line, if any.
    static std::optional<std::string> knownCause(std::string_view line);

private:
    VadeziDCPProcessError(Kind kind, std::string tool, std::int32_t status, std::string output);

    Kind kind_;
    std::string tool_;
    std::int32_t status_ = 0;
    std::string output_;
};

}  // namespace tarvello
