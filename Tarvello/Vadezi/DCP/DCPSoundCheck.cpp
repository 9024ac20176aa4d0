/*
 * Checks the sound files of a layout and condenses them into findings, a sample count at 48 kHz
 * and an optional loudness, values that evaluate() takes as arguments. checkSound opens the
 * channels one after another, collecting lengths and rates, and compares them only after the loop.
 * When asked, it has weightedMeanSquare read a channel in blocks and adds up the energies. File
 * problems turn into findings and the loop moves on, so one pass can report several.
 */
#include <cmath>
#include <set>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello::DCPPreflight {
namespace {

// Upper limit of frames per read, which keeps the sample buffer the same size however long the
// file is.
constexpr std::int64_t leqBlockFrames = 262144;

// The M-weighted mean square of the file's first channel; none when it cannot be read whole.
std::optional<double> weightedMeanSquare(PlanarSoundFile& file, const VadeziWeightingFilter& filter,
                                         const std::function<bool()>& isCancelled) {
    const std::int64_t length = file.length();
    if (length <= 0) return std::nullopt;
    file.setFramePosition(0);
    VadeziWeightingEnergyStream stream(filter, 0);
    std::vector<double> scratch(static_cast<std::size_t>(leqBlockFrames));
    PlanarSoundFile::Block block;
    std::int64_t done = 0;
    try {
        while (done < length) {
            if (isCancelled && isCancelled()) return std::nullopt;
            const std::int64_t got = file.read(std::min(length - done, leqBlockFrames), block);
            if (got <= 0) break;
            // Integer samples are divided by 2 to the power of 31 to share the float scale:
            // 1073741824 becomes 0.5.
            for (std::int64_t i = 0; i < got; ++i)
                scratch[std::size_t(i)] = block.form == PlanarSoundFile::SampleForm::float32
                                              ? double(block.floats.at(0)[std::size_t(i)])
                                              : double(block.ints.at(0)[std::size_t(i)]) / 2147483648.0;
            stream.add(std::span<const double>(scratch.data(), std::size_t(got)));
            done += got;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A short read or a late cancellation discards the energy gathered so far, because a partial
    // mean would pass for the whole file's.
    if (done < length || (isCancelled && isCancelled())) return std::nullopt;
    return stream.finishMeanSquare();
}

}  // namespace

SoundCheck checkSound(const std::map<VadeziChannel, std::filesystem::path>& channelFiles, VadeziLayout layout,
                      bool measureLeqM, const std::function<bool()>& isCancelled) {
    using S = DCPPreflightSeverity;
    SoundCheck result;
    std::map<VadeziChannel, std::int64_t> lengths;
    std::set<std::int64_t> rates;
    double sum = 0;
    bool measured = false, measureFailed = false;
    // What the measurement read as silence, as the package's sound will hold it.
    SoundlessSampleCount soundless;
    std::optional<VadeziWeightingFilter> filter;
    for (VadeziChannel channel : channels(layout)) {
        const auto file = channelFiles.find(channel);
        if (file == channelFiles.end()) {
            result.findings.push_back({S::blocking, localizedFormat("vadezi.dcp.error.missingChannel",
                                                                    {VadeziChannelNaming::displayName(channel)})});
            continue;
        }
        const std::string name = file->second.filename().string();
        std::unique_ptr<PlanarSoundFile> sound;
        try {
            sound = std::make_unique<PlanarSoundFile>(file->second);
        } catch (const std::exception&) {
            result.findings.push_back({S::blocking, localizedFormat("vadezi.error.sourceUnreadable", {name})});
            continue;
        }
        // The length is recorded before the rate is checked, so a file with an unusable rate still
        // takes part in the length comparison but not in the rate comparison.
        lengths[channel] = sound->length();
        const double rate = sound->sampleRate();
        if (!std::isfinite(rate) || rate < 8000 || rate > 384000) {
            result.findings.push_back({S::blocking, localizedFormat("vadezi.error.sourceUnreadable", {name})});
            continue;
        }
        rates.insert(std::llround(rate));
        // The counter has to be attached before weightedMeanSquare reads the samples it is meant
        // to count.
        sound->countSoundlessInto(&soundless);
        if (measureLeqM && !measureFailed && channel != VadeziChannel::lfe && sound->length() > 0) {
            // Built on first need from that channel's rate and reused for the channels after it.
            if (!filter) filter.emplace(rate, 2047);
            if (const auto meanSquare = weightedMeanSquare(*sound, *filter, isCancelled)) {
                sum += *meanSquare;
                measured = true;
            } else {
                // One failed or cancelled channel ends the measurement, since a sum lacking a
                // channel would read too low. leqM then stays empty, and no finding is added for
                // it.
                measureFailed = true;
                measured = false;
            }
        }
    }
    std::int64_t longest = 0;
    if (!lengths.empty()) {
        std::int64_t shortest = lengths.begin()->second;
        longest = shortest;
        for (const auto& [channel, length] : lengths) {
            shortest = std::min(shortest, length);
            longest = std::max(longest, length);
        }
        if (longest != shortest)
            result.findings.push_back(
                {S::blocking, localizedFormat("vadezi.dcp.error.channelLengths", {longest - shortest})});
    }
    if (rates.size() > 1) result.findings.push_back({S::blocking, localized("vadezi.dcp.error.channelRates")});
    // The set is sorted, so begin() is the lowest rate, and that is the one the note names.
    if (!rates.empty() && *rates.begin() != 48000)
        result.findings.push_back({S::note, localizedFormat("vadezi.dcp.note.resample", {*rates.begin()})});
    if (measured && !measureFailed) {
        // Channel energies are summed, not averaged: two channels of 0.0005 give 0.001, which is
        // -30 dB and a level of 75. The floor of 1e-12 turns digital silence into -15 instead of
        // minus infinity.
        const double leq = 10.0 * std::log10(std::max(sum, 1e-12)) + 105.0;
        result.leqM = leq;
        if (leq > 85) result.findings.push_back({S::warning, localizedFormat("vadezi.dcp.warning.leqM", {leq, 85.0})});
    }
    if (const std::int64_t silenced = soundless.stand(); silenced > 0)
        result.findings.push_back({S::note, localizedFormat("hint.job.nonFiniteSamplesReplaced", {silenced})});
    // With one common rate the longest length is converted: 441000 frames at 44100 become 480000.
    // With mixed rates or none, the factor is 1 and the length stands as it is.
    const double rate = rates.size() == 1 ? double(*rates.begin()) : 48000.0;
    result.audioSampleCount = std::llround(double(longest) * 48000.0 / rate);
    return result;
}

}  // namespace tarvello::DCPPreflight
