#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

// What a sound file is, decided in one place for every road that reads it
// (the intake row, the measurement, the downmix, the writers, the movie): its
// container and first sound track, the positions of its channels, and for an
// uncompressed WAV or AIFF the header its bytes are read by. Read once per
// file as it lies on disk; a file changed since is read anew.
struct SoundFileFacts {
    std::filesystem::path path;
    MediaAsset asset;
    // The first sound track; none when the file holds none.
    std::optional<MediaTrack> track;
    Kanalbelegung belegung = Kanalbelegung::unbekannt(0);
    // Whether the layout was read from the file rather than assumed from its count.
    bool belegungErkannt = false;
    // The header of an uncompressed WAV or AIFF whose samples are read from its bytes.
    std::optional<WAVPCMInspector::Info> wav;
    std::optional<AIFFPCMInspector::Info> aiff;
    // A WAV or AIFF whose header promises more sound than the file holds (a
    // cut copy): read by the decoder, every road takes its whole frames
    // (`frames`) and says what it lacks.
    std::optional<pcm::Shortfall> shortfall;
    // An AIFF whose layout chunk announces more descriptions than it holds
    // (announced, held): the decoder reads none of its sound.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> layoutOverrun;
    // A float WAV, RF64, Wave64, AIFF-C or CAF most of whose words hold no
    // sound (no number, infinite, far beyond any mix's overs), as one written
    // in the other byte order reads: the words looked at that are not silence,
    // and how many of them hold no sound. Set only where the share is beyond
    // any sound file's.
    std::optional<std::pair<std::int64_t, std::int64_t>> garbledFloat;
    // The samples of a float track that hold no sound (holdsNoSound: no
    // number, infinite, far beyond full scale), which every road reads as
    // silence, counted over its whole frames as its words lie in the file:
    // once, by the first road that reads every word (the row's measurement
    // tells them, `heardSoundlessSamples`), or by a read of its own for a
    // road that asks first. Not while the facts are read: the row would wait
    // for a read of the whole file. 0 for a track of any other coding; none
    // where the facts do not know where the words lie (float sound in another
    // container), for a file in the other byte order (it is refused), for a
    // coded WAV, and once `stop` is requested. `file` is an opening of this
    // file (none: it is opened, sharing an opening a reader holds).
    std::optional<std::int64_t> soundlessSamples(const OpenedFilePtr& file = nullptr,
                                                 std::stop_token stop = {}) const;
    // The count as far as it is known, read nowhere.
    std::optional<std::int64_t> soundlessSamplesKnown() const;
    // Told by a road that read the words of the first `frames` frames as the
    // decoder reads them, `soundless` of them holding no sound: kept where
    // those are the frames the count is over.
    void heardSoundlessSamples(std::int64_t frames, std::int64_t soundless) const;
    class SoundlessCounting;
    std::shared_ptr<SoundlessCounting> soundlessCounting;
    // The length of the first sound track in frames at its rate, as a decoder
    // delivers it: the header's count for an uncompressed WAV or AIFF, else
    // the frames decoded (the priming and padding a file marks, an MP3's
    // gapless delay, an Opus pre-skip, left out), or the data a PCM track
    // holds; none where the track cannot be counted, and for a file with
    // pictures. A container's own estimate is not asked.
    std::optional<std::int64_t> frames;
    // Given out while the decode of a coded WAV still counts its frames (see
    // `of`): `frames` is the count its bursts' timing gives, exact for a
    // whole file, which the decoded count replaces. No road reads its sound
    // by these facts; they are never kept.
    bool provisional = false;
    // The loudness of compressed sound carried in a WAV's samples, measured on
    // the standard meter as the decode that counted its frames went by
    // (non-finite samples as the writers repair them, as silence), so that
    // the row's figure takes no second decode. The measuring goes on behind
    // the decode and ends after these facts are given out: the row shows the
    // format and length as soon as the decode has counted them. None for
    // every other file, and where the length was known without decoding.
    struct DecodedLoudness {
        LoudnessMeasurement measurement;
        bool nonFinite = false;  // some samples were not finite
    };
    class DecodedLoudnessMeasuring;
    std::shared_ptr<DecodedLoudnessMeasuring> decodedLoudnessMeasuring;
    // Waits for that measurement, telling how far it is (0...1) where it must
    // wait; none where there is none, where it failed, and once `stop` is
    // requested.
    std::optional<DecodedLoudness> decodedLoudness(std::stop_token stop = {},
                                                   const std::function<void(double)>& progress = {}) const;

    // `frames` in seconds; none without frames or a rate.
    std::optional<double> seconds() const;

    // The channels' BS.1770 weights by their positions; none for plain mono and stereo.
    std::optional<std::vector<double>> gewichte() const;
    // Whether a stereo road folds the sound by its positions: every layout
    // but plain mono and stereo (a centre and its LFE in two channels too).
    bool faltet() const { return track && belegung.faltet(); }
    // Why no road can use the file's sound, in the user's words (a layout of
    // more than two channels that does not place every channel at a speaker
    // position of its own, a layout chunk that runs past itself); none when it can.
    std::optional<std::string> refusal() const;

    // The most channels a sound track of a file is read with; a header that
    // states more is damaged or made up, and its facts are refused.
    static constexpr int maximumChannels = 256;

    // The facts of the file at `path`, from a store of the files read so far;
    // the file is opened once for them. Throws MediaError when the file cannot
    // be opened or analysed (also for a sound track of more than
    // maximumChannels), and CancellationError once `stop` is requested.
    static std::shared_ptr<const SoundFileFacts> of(const std::filesystem::path& path, std::stop_token stop = {});
    // Told, on the reading thread and before `of` returns, the provisional
    // facts of a WAV of coded sound in IEC 61937 bursts as soon as its first
    // burst is found; not told where the facts were known.
    using Provisional = std::function<void(const SoundFileFacts&)>;
    static std::shared_ptr<const SoundFileFacts> of(const std::filesystem::path& path, std::stop_token stop,
                                                    const Provisional& provisional);
    // The store keeps the facts of at least this many files: those the
    // workspace lists, which its rows and its deliveries read in turn.
    static void keepListed(std::size_t files);
    // The same through a file a road opened: read through that opening, which
    // the road's readers share.
    static std::shared_ptr<const SoundFileFacts> of(const OpenedFilePtr& file, std::stop_token stop = {});
    // The same, or none where `of` throws.
    static std::shared_ptr<const SoundFileFacts> find(const std::filesystem::path& path,
                                                      std::stop_token stop = {}) noexcept;
    static std::shared_ptr<const SoundFileFacts> find(const std::filesystem::path& path, std::stop_token stop,
                                                      const Provisional& provisional) noexcept;
    static std::shared_ptr<const SoundFileFacts> find(const OpenedFilePtr& file, std::stop_token stop = {}) noexcept;
    // The facts a road read lately of the file at `path`, asked without
    // opening it: none unless the file there is the one they were read of
    // (its device, inode, size, modification and change times, as an opening
    // is shared), and none once the store has let them go. For what a job is
    // planned by before its road opens the file (its name, bit rate, weight).
    static std::shared_ptr<const SoundFileFacts> known(const std::filesystem::path& path) noexcept;
};

}  // namespace tarvello
