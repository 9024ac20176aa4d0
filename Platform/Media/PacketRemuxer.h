#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PacketReader.h"

namespace tarvello {

// Why a pass-through output could not be made (`create`) or written (`write`).
// The detail is the codec library's or the system's own text, possibly empty.
class PacketRemuxError : public std::runtime_error {
public:
    enum class Stage { create, write };
    PacketRemuxError(Stage stage, std::string detail);
    Stage stage() const { return stage_; }
    const std::string& detail() const { return detail_; }

private:
    Stage stage_;
    std::string detail_;
};

// Reads the compressed packets of one sound track and copies them into a new
// QuickTime or MPEG-4 file without decoding them. The sample description, the time stamps
// and so the priming and length that the source's edit list states carry over.
class PacketRemuxer {
public:
    enum class FileType { quickTimeMovie, mpeg4Audio };

    // Opens the track for reading. Throws MediaError; CancellationError once
    // `stop` is requested (also from inside a blocking read).
    PacketRemuxer(const std::filesystem::path& source, int trackIndex, std::stop_token stop = {});
    ~PacketRemuxer();
    PacketRemuxer(const PacketRemuxer&) = delete;
    PacketRemuxer& operator=(const PacketRemuxer&) = delete;

    const MediaTrack& track() const { return track_; }

    // The muxer that writes a codec of the codec library as the file type:
    // "ipod" (.m4a) or "mov", and "mp4" for a codec that those refuse but the
    // MPEG-4 format carries (Opus and FLAC in a movie, anything an .m4a lacks).
    static std::string muxerName(FileType type, const std::string& codecName);

    // Creates the output file (a file already there is removed first; a
    // symbolic link is replaced, never followed) and the muxer: PacketRemuxError
    // `create`. Then writes the header: PacketRemuxError `write`.
    void startWriting(const std::filesystem::path& output, FileType type);
    // Reads the next packet of the track without writing it (for a raw copy of
    // the stream); `data` is valid until the next call. None at the end. Throws
    // MediaError, also for a QuickTime or MPEG-4 source that ends before the
    // samples its index names, or CancellationError.
    std::optional<MediaPacket> readNext();
    // Reads the next packet as above, writes it and returns its presentation
    // time in seconds; none at the end. The output's errors are
    // PacketRemuxError `write`.
    std::optional<double> copyNext();
    // Writes the index and closes the file (a failed close is reported too);
    // PacketRemuxError `write`.
    void finishWriting();
    // Stops writing and closes the file as it stands; it is not removed.
    void cancelWriting();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path path_;
    MediaTrack track_;
};

}  // namespace tarvello
