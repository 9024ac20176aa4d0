#include "Tarvello/Inserts/InsertsPreRender.h"

#include <set>
#include <string>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsTailRule.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello::AudioExporter {

std::optional<InsertsRenderResult> preRenderInserts(const InsertsPreRenderParameters& p) {
    if (!p.applyInserts) return std::nullopt;
    InsertsConfig chain = p.inserts ? *p.inserts : persistedActiveInserts();
    if (!chain.hasActiveSlots()) return std::nullopt;
    // Open editors may hold settings newer than the stored chain.
    if (!p.inserts) chain = InsertsPluginWindowHost::shared().renderSnapshot(chain);

    InsertsInputFile input(p.workingFile, p.stop, InsertsInputFile::NonFinite::silenced);
    static const std::set<int> allowedChannels{1, 2};
    if (input.lengthFrames() <= 0 || !allowedChannels.contains(input.channels()))
        throw InsertsHostError::formatUnsupported();
    const bool inputHasSignal = audioFileHasSignal(input);
    input.seek(0);

    const auto url = TarvelloTemporaryWorkspace::directory() / ("Inserts-" + makeUUIDString() + ".wav");
    InsertsRenderResult result;
    try {
        InsertsOutputFile output(url, input.sampleRate(), input.channels());
        InsertsRenderRequest request;
        request.enabled = chain.enabled;
        request.slots = chain.slots;
        request.sampleRate = input.sampleRate();
        request.channels = input.channels();
        request.lengthFrames = input.lengthFrames();
        request.inputHasSignal = inputHasSignal;
        request.appendTail = p.appendTail;
        request.progress = [&p](double fraction) {
            if (p.progress) p.progress(0.2 * fraction);
        };
        request.input = &input;
        request.output = &output;
        request.stop = p.stop;
        InsertsRenderOutput rendered = renderFileThroughInserts(request);
        output.finish();
        result = {url, rendered.totalLatencyFrames, rendered.appendedTailFrames, std::move(rendered.skippedSlots),
                  rendered.tailFaded};
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        throw;
    }
    // Read as silence, as every road reads them, and told as every delivery tells it.
    NichtEndlichZaehler replaced;
    replaced.add(input.nonFiniteReplaced());
    replaced.reportNonFinite(p.note);
    // A delivery that grew by the tail's whole bound says so.
    if (result.tailFaded && p.note)
        p.note(localizedFormat("inserts.note.tailFaded", {plainPrintf("%g", insertsTail::limitSeconds)}));
    if (!result.skippedSlots.empty() && p.note) {
        std::string names;
        for (const auto& name : result.skippedSlots) names += (names.empty() ? "" : ", ") + name;
        p.note(localizedFormat("inserts.note.skipped", {names}));
    }
    return result;
}

std::optional<double> deliveredSecondsThroughInserts(const std::filesystem::path& source,
                                                     std::optional<InsertsConfig> chosen, std::stop_token stop) {
    InsertsConfig chain = chosen ? *chosen : persistedActiveInserts();
    if (!chain.hasActiveSlots()) return std::nullopt;
    if (!chosen) chain = InsertsPluginWindowHost::shared().renderSnapshot(chain);
    // The sound the export's chain hears: the source, or its fold.
    DownmixEinstellungen downmix = DownmixEinstellungen::standard();
    downmix.deckelGenau = true;
    const MehrkanalVorstufe::Ergebnis vorstufe = MehrkanalVorstufe::prepare(source, downmix, stop);
    struct Folded {
        const MehrkanalVorstufe::Ergebnis& vorstufe;
        ~Folded() { vorstufe.removeTemporaryFile(); }
    } folded{vorstufe};
    InsertsInputFile input(vorstufe.url, stop, InsertsInputFile::NonFinite::silenced);
    if (input.lengthFrames() <= 0 || input.channels() < 1 || input.channels() > 2) return std::nullopt;
    const auto channels = std::uint32_t(input.channels());
    const double rate = input.sampleRate();

    // A tail decided before on this sound.
    InsertsProgrammeDigest programme;
    std::vector<std::vector<float>> heard(channels);
    for (;;) {
        throwIfCancelled(stop);
        const std::vector<float> chunk = input.read(std::min<std::int64_t>(8192, input.lengthFrames() - programme.frames()));
        if (chunk.empty()) break;
        const std::size_t frames = chunk.size() / channels;
        std::vector<const float*> pointers;
        for (std::uint32_t c = 0; c < channels; ++c) {
            heard[c].resize(frames);
            for (std::size_t i = 0; i < frames; ++i) heard[c][i] = chunk[i * channels + c];
            pointers.push_back(heard[c].data());
        }
        programme.add(pointers, std::int64_t(frames));
    }
    const std::string key = insertsTailOwner::chainKey(chain.activeSlots(), channels, rate);
    if (const auto before = insertsTailOwner::decided(key, programme.value(), input.lengthFrames()))
        return double(input.lengthFrames() + before->frames) / rate;

    // Else a render that keeps nothing decides it, as the delivery would.
    input.seek(0);
    InsertsRenderRequest request;
    request.enabled = chain.enabled;
    request.slots = chain.slots;
    request.sampleRate = rate;
    request.channels = int(channels);
    request.lengthFrames = input.lengthFrames();
    request.appendTail = true;
    request.input = &input;
    request.stop = stop;
    const InsertsRenderOutput rendered = renderWithInsertsHelper(request);
    return double(input.lengthFrames() + rendered.appendedTailFrames) / rate;
}

InsertsPreRenderStep insertsPreRenderStep(std::optional<InsertsConfig> chain) {
    return [chain = std::move(chain)](const InsertsPreRenderInput& input) -> std::optional<std::filesystem::path> {
        auto rendered = preRenderInserts({input.workingFile, true, chain, input.note, input.progress, input.stop});
        if (!rendered) return std::nullopt;
        return rendered->url;
    };
}

}  // namespace tarvello::AudioExporter
