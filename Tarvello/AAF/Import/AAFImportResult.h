#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

class AAFPreparedProjectPending;

// The stage of a running import that its progress belongs to.
enum class AAFImportPhase { opening, reconstructing, resolving, analyzing, rendering, verifying };

std::string_view rawValue(AAFImportPhase phase);
std::optional<AAFImportPhase> aafImportPhaseFromRaw(std::string_view raw);

// A file found under the name of a missing medium, and why it is not used.
struct AAFUnusedMedium {
    enum class Reason { unreadable, channelCount, tooShort, ambiguous };
    std::filesystem::path file;
    Reason reason = Reason::unreadable;
    // What the file holds (all 0 when it is not readable as audio) and what the project needs of it.
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    double seconds = 0;
    std::int64_t declaredSampleRate = 0;
    std::int64_t declaredChannels = 0;
    double requiredSeconds = 0;

    // "Line.wav (44100 Hz, 1 channel(s), 2.000 s): needs 2 channel(s)", for the log.
    std::string description() const;
    friend bool operator==(const AAFUnusedMedium&, const AAFUnusedMedium&) = default;
};

// An import that failed one of the engine's own checks. Users see the text of
// the case's key; the log gets diagnosticDescription().
class AAFImportError : public LocalizedError {
public:
    enum class Case {
        unsupportedOperations,
        structuralFailure,
        integrityFailure,
        externalMediaMissing,
        classificationUnavailable,
        externalMediaTooShort,
        temporaryVolumeFull,
        nothingAudible
    };

    static AAFImportError unsupportedOperations(std::vector<std::string> descriptions);
    static AAFImportError structuralFailure(std::string text);
    static AAFImportError integrityFailure(float maximumError, double rmsError);
    static AAFImportError externalMediaMissing(std::vector<std::string> names);
    // With the files found under those names that could not be used.
    static AAFImportError externalMediaMissing(std::vector<std::string> names, std::vector<AAFUnusedMedium> unused);
    static AAFImportError classificationUnavailable();
    // Every missing file was found, but ends before the clips that play it do.
    static AAFImportError externalMediaTooShort(std::vector<AAFUnusedMedium> media);
    // The volume of the temporary folder ran out of room; `cause` is what failed, for the log.
    static AAFImportError temporaryVolumeFull(std::string temporaryFolder, std::string volume, std::string cause);
    // Every clip of the project is silenced: by its track's mute, a solo elsewhere, its own mute,
    // or the mixer of a nested composition whose tracks it plays.
    struct Silenced {
        enum class Why { trackMuted, bySolo, clipsMuted, inNest };
        Why why = Why::trackMuted;
        std::string track;                   // "2 “Music”"
        std::vector<std::string> soloed;     // the soloed tracks that silence it; in a nest, what silences it there
        friend bool operator==(const Silenced&, const Silenced&) = default;
    };
    static AAFImportError nothingAudible(std::vector<Silenced> tracks);

    Case failureCase() const { return case_; }
    const std::vector<std::string>& texts() const { return texts_; }
    float maximumError() const { return maximumError_; }
    double rmsError() const { return rmsError_; }
    const std::vector<AAFUnusedMedium>& unusedMedia() const { return unusedMedia_; }
    const std::vector<Silenced>& silenced() const { return silenced_; }
    std::string diagnosticDescription() const;

private:
    AAFImportError(Case failureCase, std::vector<std::string> texts, float maximumError = 0, double rmsError = 0);
    Case case_;
    std::vector<std::string> texts_;
    float maximumError_ = 0;
    double rmsError_ = 0;
    std::vector<AAFUnusedMedium> unusedMedia_;
    std::vector<Silenced> silenced_;
};

// What a successful import hands back; the work folder holds the files until
// the caller removes it.
struct AAFImportResult {
    std::vector<std::pair<AAFStemRole, std::filesystem::path>> stems;
    std::filesystem::path fullMixURL;
    std::filesystem::path workDirectory;
    AAFImportDiagnostics diagnostics;
    std::shared_ptr<AAFPreparedProjectPending> preparedProject;
};

}  // namespace tarvello
