// asdcp-info [-V] [-h] [-i] [-d] <track.mxf>
//
// Checks a track file's structure (partitions, primer, header metadata, index
// table, random index pack) and reports it as "Key: value" lines: -i the
// identity, -d the essence descriptor. A damaged file ends with one line on
// standard error and exit status 1.
#include <cstdio>
#include <string>

#include "CinemaToolStart.h"
#include "CinemaToolVersion.h"
#include "MXFStore.h"

using namespace tarvello;

namespace {

void line(const char* key, const std::string& value) { std::printf("%s: %s\n", key, value.c_str()); }
std::string rational(mxf::Rational r) { return std::to_string(r.numerator) + "/" + std::to_string(r.denominator); }

}  // namespace

int main(int argc, char** argv) {
    cinematool::endWithParent();
    bool identity = false, details = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-V") {
            std::printf("asdcp-info %s\n", cinematool::version);
            return 0;
        } else if (argument == "-h") {
            std::printf("Usage: asdcp-info [-V] [-h] [-i] [-d] <track.mxf>\n");
            return 0;
        } else if (argument == "-i") {
            identity = true;
        } else if (argument == "-d") {
            details = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            std::fprintf(stderr, "asdcp-info: unknown option %s\n", argv[i]);
            return 1;
        } else if (path) {
            std::fprintf(stderr, "asdcp-info: one track file at a time\n");
            return 1;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr, "Usage: asdcp-info [-V] [-h] [-i] [-d] <track.mxf>\n");
        return 1;
    }
    mxf::TrackFileInfo info;
    try {
        info = mxf::readTrackFile(path);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "asdcp-info: %s: %s\n", path, failure.what());
        return 1;
    }
    line("File essence type", info.isPicture ? "JPEG 2000 pictures" : "PCM audio");
    line("Label Set Type", "SMPTE");
    if (identity) {
        line("AssetUUID", mxf::uuidText(info.assetUUID));
        line("EssenceContainer", info.essenceContainer);
    }
    line("EditRate", rational(info.editRate));
    line("ContainerDuration", std::to_string(info.containerDuration));
    if (details) {
        if (info.isPicture) {
            const auto& j2k = *info.codestream;
            line("SampleRate", rational(info.editRate));
            line("StoredWidth", std::to_string(info.storedWidth));
            line("StoredHeight", std::to_string(info.storedHeight));
            line("Rsize", std::to_string(j2k.rsiz));
            line("Xsize", std::to_string(j2k.xsiz));
            line("Ysize", std::to_string(j2k.ysiz));
            line("XOsize", std::to_string(j2k.xosiz));
            line("YOsize", std::to_string(j2k.yosiz));
            line("XTsize", std::to_string(j2k.xtsiz));
            line("YTsize", std::to_string(j2k.ytsiz));
            line("Csize", std::to_string(j2k.csiz));
        } else {
            line("AudioSamplingRate", rational(info.audioSamplingRate));
            line("ChannelCount", std::to_string(info.channelCount));
            line("QuantizationBits", std::to_string(info.quantizationBits));
            line("BlockAlign", std::to_string(info.blockAlign));
            const bool wildTrack =
                info.channelAssignment && mxf::sameLabel(*info.channelAssignment, mxf::labels::wildTrackFormat);
            line("ChannelFormat", wildTrack ? "WTF" : "none");
        }
    }
    return 0;
}
