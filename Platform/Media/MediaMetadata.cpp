/*
 * Collects a media file's tags and cover pictures. readMediaMetadata first checks the file through
 * OpenedFile, then opens it with FFmpeg and copies the container's tags, the chosen sound track's
 * tags and the attached pictures into a MediaMetadata that owns its bytes, so the result stays
 * valid after the FFmpeg input is closed.
 */
#include "Platform/Media/MediaMetadata.h"

#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace tarvello {
namespace {

void appendTags(const AVDictionary* tags, std::vector<std::pair<std::string, std::string>>& items) {
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and handing the last entry back
    // moves on to the next; repeated keys are kept.
    while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX)))
        items.emplace_back(entry->key ? entry->key : "", entry->value ? entry->value : "");
}

}  // namespace

MediaMetadata readMediaMetadata(const std::filesystem::path& path, int trackIndex) {
    std::string name = path.string();
    // A named pipe would block the codec library's open; refuse it first. The
    // opening is the road's where it holds one, and the library reads through it.
    OpenedFilePtr opened;
    try {
        opened = OpenedFile::open(path);
    } catch (const std::system_error& error) {
        throw MediaError(MediaError::Case::cannotOpen, name, error.code().message());
    }
    ffmpeg::InputPtr input = ffmpeg::openInput(name);
    MediaMetadata metadata;
    appendTags(input->metadata, metadata.items);
    int sound = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, trackIndex, -1, nullptr, 0);
    // The search can turn down a track whose parameters it finds incomplete; a caller's index that
    // names an audio stream still wins.
    if (trackIndex >= 0 && trackIndex < int(input->nb_streams) &&
        input->streams[trackIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        sound = trackIndex;
    if (sound >= 0) appendTags(input->streams[sound]->metadata, metadata.items);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0) continue;
        const AVPacket& picture = stream->attached_pic;
        metadata.pictures.emplace_back(picture.data, picture.data + picture.size);
    }
    return metadata;
}

}  // namespace tarvello
