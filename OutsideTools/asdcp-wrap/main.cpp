// asdcp-wrap [-V] [-h] -L [-a <uuid>] [-p <rate>] [-l WTF] [-m <configuration> [-M <language>]] <input>... <output.mxf>
//
// Wraps a folder of JPEG 2000 codestreams (one frame each, in name order) or a
// list of mono 24-bit 48 kHz WAV files (one channel each, in order) into one
// SMPTE OP-Atom track file. Only SMPTE files are written, so -L is required.
// -m labels the sound's channels (multichannel audio labels), given as a sound
// configuration text such as "51/L,R,C,LFE,Ls,Rs"; -M names the language of
// its speech (an RFC 5646 tag).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CinemaToolStart.h"
#include "CinemaToolVersion.h"
#include "MXFStore.h"

namespace fs = std::filesystem;
using namespace tarvello;

namespace {

char partialPath[4096];

// Stopped mid-write: the hidden file goes, the final name was never touched.
void removePartial(int) {
    if (partialPath[0]) ::unlink(partialPath);
    ::_exit(1);
}

int failWith(const std::string& message) {
    std::fprintf(stderr, "asdcp-wrap: %s\n", message.c_str());
    return 1;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: asdcp-wrap [-V] [-h] -L [-a <uuid>] [-p <rate>] [-l WTF] [-m <configuration> [-M <language>]]\n"
                 "                  <input>... <output.mxf>\n"
                 "  <input> is a folder of JPEG 2000 codestreams or one mono WAV file per channel\n");
}

bool startsWithRIFF(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::memcmp(magic, "RIFF", 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    cinematool::endWithParent(SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);

    mxf::WrapRequest request;
    request.productVersion = cinematool::version;
    bool smpte = false;
    bool uuidGiven = false;
    std::optional<std::string> mcaConfiguration, mcaLanguage;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)what;
            return std::string(argv[++i]);
        };
        if (argument == "-V") {
            std::printf("asdcp-wrap %s\n", cinematool::version);
            return 0;
        } else if (argument == "-h") {
            usage(stdout);
            return 0;
        } else if (argument == "-L") {
            smpte = true;
        } else if (argument == "-a") {
            const auto text = value("uuid");
            const auto uuid = text ? mxf::parseUUID(*text) : std::nullopt;
            if (!uuid) return failWith("-a needs a UUID (8-4-4-4-12 hexadecimal digits)");
            request.assetUUID = *uuid;
            uuidGiven = true;
        } else if (argument == "-p") {
            const auto text = value("rate");
            const auto rate = text ? cinematool::readDecimal(text->c_str()) : std::nullopt;
            if (!rate || *rate <= 0 || text->find_first_not_of("0123456789") != std::string::npos)
                return failWith("-p needs a positive whole frame rate");
            request.editRate = {*rate, 1};
        } else if (argument == "-l") {
            const auto text = value("label");
            if (!text || *text != "WTF") return failWith("-l: unknown channel format (only WTF is known)");
            request.sound.emplace().channelAssignment = mxf::labels::wildTrackFormat;
        } else if (argument == "-m") {
            mcaConfiguration = value("configuration");
            if (!mcaConfiguration) return failWith("-m needs a sound configuration such as 51/L,R,C,LFE,Ls,Rs");
        } else if (argument == "-M") {
            mcaLanguage = value("language");
            const bool tag = mcaLanguage && !mcaLanguage->empty() && mcaLanguage->size() <= 35 &&
                             mcaLanguage->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                            "0123456789-") == std::string::npos;
            if (!tag) return failWith("-M needs a language tag such as en or de-AT");
        } else if (argument.size() > 1 && argument[0] == '-') {
            usage(stderr);
            return failWith("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (!smpte) return failWith("only SMPTE track files are written: -L is required");
    if (positional.size() < 2) {
        usage(stderr);
        return failWith("needs at least one input and the output file");
    }
    if (!uuidGiven) request.assetUUID = mxf::randomUUID();
    request.output = positional.back();
    positional.pop_back();

    try {
        std::error_code error;
        if (fs::exists(fs::symlink_status(request.output, error)))
            return failWith(request.output.string() + " already exists");
        if (positional.size() == 1 && fs::is_directory(positional.front(), error)) {
            std::vector<fs::path> frames;
            for (const auto& entry : fs::directory_iterator(positional.front())) {
                const std::string name = entry.path().filename().string();
                if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
                frames.push_back(entry.path());
            }
            std::sort(frames.begin(), frames.end(),
                      [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
            if (frames.empty()) return failWith("no codestreams in " + positional.front());
            if (request.sound) return failWith("-l applies to sound only");
            request.picture = mxf::PictureTrack{frames};
        } else {
            for (const std::string& input : positional)
                if (!fs::exists(input, error)) return failWith("cannot open " + input + ": No such file or directory");
            if (startsWithRIFF(positional.front())) {
                if (!request.sound) request.sound.emplace();
                request.sound->channels.assign(positional.begin(), positional.end());
                if (mcaConfiguration) {
                    mxf::mcaLayout(*mcaConfiguration, request.sound->channels.size());
                    request.sound->mcaConfiguration = mcaConfiguration;
                    request.sound->mcaLanguage = mcaLanguage.value_or("");
                }
            } else {
                if (request.sound) return failWith("-l applies to sound only");
                request.picture = mxf::PictureTrack{std::vector<fs::path>(positional.begin(), positional.end())};
            }
        }
        static const std::vector<int> pictureRates = {24, 25, 30, 48, 50, 60, 96, 100, 120};
        if (request.picture && (mcaConfiguration || mcaLanguage)) return failWith("-m and -M apply to sound only");
        if (mcaLanguage && !mcaConfiguration) return failWith("-M needs -m");
        if (request.picture && (request.editRate.denominator != 1 ||
                                std::find(pictureRates.begin(), pictureRates.end(), request.editRate.numerator) ==
                                    pictureRates.end()))
            return failWith("frame rate " + std::to_string(request.editRate.numerator) +
                            " is not a cinema rate: must be 24 or 48, or 25, 30, 50, 60, 96, 100, 120");

        request.partialToken = std::to_string(::getpid());
        const std::string partial = mxf::partialNameFor(request.output, request.partialToken).string();
        if (partial.size() >= sizeof partialPath) return failWith("output path too long");
        std::memcpy(partialPath, partial.c_str(), partial.size() + 1);
        struct sigaction stop {};
        stop.sa_handler = removePartial;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &stop, nullptr);

        mxf::wrapTrackFile(request);
    } catch (const std::exception& failure) {
        return failWith(failure.what());
    }
    return 0;
}
