// vadezi-jcodec <ein.raw> <aus.j2c> <breite> <hoehe> <deckelBytes>
//
// Encodes one frame of 12-bit X'Y'Z' samples (16-bit little-endian, interleaved
// X, Y, Z, rows top to bottom) into a bare JPEG 2000 codestream of the digital
// cinema 2K or 4K profile that stays under the byte cap. Writes nothing to
// standard output; every failure is one line on standard error and a
// sysexits-style code.
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <openjpeg.h>

#include "CinemaToolStart.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"

namespace {

void stumm(const char*, void*) {}

int fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fail(int code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    return code;
}

// Reads 16-bit samples until `expected` are in or the stream gives no more.
std::size_t readSamples(std::FILE* input, std::uint16_t* samples, std::size_t expected, bool repeatedly) {
    std::size_t got = 0;
    do {
        const std::size_t now = std::fread(samples + got, sizeof(std::uint16_t), expected - got, input);
        if (now == 0) break;
        got += now;
    } while (repeatedly && got < expected);
    // The file is little-endian whatever this machine is; on a little-endian
    // one the samples are read as they stand.
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < got; ++i) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(samples + i);
            samples[i] = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
        }
    }
    return got;
}

// A number as the whole argument: blanks, a sign and digits, nothing after
// them ("2k" is no width of 2). None for anything else or a value beyond int.
std::optional<int> readWholeNumber(const char* text) {
    const char* digits = text;
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    const char* end = digits;
    while (*end >= '0' && *end <= '9') ++end;
    if (end == digits || *end != '\0') return std::nullopt;
    return tarvello::cinematool::readDecimal(text);
}

// The codestream is written under a working name of its own and published
// only when whole; a signal on the way removes the working file.
char workingFile[PATH_MAX] = {};

void removeWorkingFileAndEnd(int signalNumber) {
    if (workingFile[0]) ::unlink(workingFile);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

OPJ_SIZE_T writeToFile(void* buffer, OPJ_SIZE_T bytes, void* user) {
    const int fd = *static_cast<int*>(user);
    const auto* data = static_cast<const char*>(buffer);
    for (OPJ_SIZE_T done = 0; done < bytes;) {
        const ssize_t now = ::write(fd, data + done, bytes - done);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) return static_cast<OPJ_SIZE_T>(-1);
        done += static_cast<OPJ_SIZE_T>(now);
    }
    return bytes;
}

OPJ_OFF_T skipInFile(OPJ_OFF_T bytes, void* user) {
    return ::lseek(*static_cast<int*>(user), bytes, SEEK_CUR) < 0 ? -1 : bytes;
}

OPJ_BOOL seekInFile(OPJ_OFF_T position, void* user) {
    return ::lseek(*static_cast<int*>(user), position, SEEK_SET) >= 0 ? OPJ_TRUE : OPJ_FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    tarvello::cinematool::endWithParent();
    if (argc != 6) return fail(EX_USAGE, "Aufruf: %s <ein.raw> <aus.j2c> <breite> <hoehe> <deckelBytes>", argv[0]);

    const std::optional<int> width = readWholeNumber(argv[3]);
    const std::optional<int> height = readWholeNumber(argv[4]);
    const std::optional<int> cap = readWholeNumber(argv[5]);
    if (!width || !height || !cap || *width < 1 || *width > 4096 || *height < 1 || *height > 2160 || *cap < 1)
        return fail(EX_USAGE, "Ungueltige Masse oder Deckel");

    const std::size_t pixels = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
    const std::size_t expected = pixels * 3;
    const char* inputPath = argv[1];
    const char* outputPath = argv[2];
    const bool fromStandardInput = std::string_view(inputPath) == "-";

    std::FILE* input = fromStandardInput ? stdin : std::fopen(inputPath, "rb");
    if (!input) return fail(EX_NOINPUT, "Eingabe nicht lesbar: %s", inputPath);
    auto* samples = static_cast<std::uint16_t*>(std::malloc(expected * sizeof(std::uint16_t)));
    if (!samples) {
        if (!fromStandardInput) std::fclose(input);
        return fail(EX_OSERR, "Kein Speicher");
    }
    const std::size_t got = readSamples(input, samples, expected, fromStandardInput);
    if (!fromStandardInput) std::fclose(input);
    if (got < expected) {
        std::free(samples);
        return fail(EX_DATAERR, "Eingabe unvollstaendig: %zu von %zu", got, expected);
    }

    opj_image_cmptparm_t components[3] = {};
    for (auto& component : components) {
        component.dx = 1;
        component.dy = 1;
        component.w = static_cast<OPJ_UINT32>(*width);
        component.h = static_cast<OPJ_UINT32>(*height);
        component.prec = 12;
        component.sgnd = 0;
    }
    opj_image_t* image = opj_image_create(3, components, OPJ_CLRSPC_SRGB);
    if (!image) {
        std::free(samples);
        return fail(EX_OSERR, "Bild konnte nicht angelegt werden");
    }
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(*width);
    image->y1 = static_cast<OPJ_UINT32>(*height);
    for (std::size_t i = 0; i < pixels; ++i) {
        image->comps[0].data[i] = samples[3 * i];
        image->comps[1].data[i] = samples[3 * i + 1];
        image->comps[2].data[i] = samples[3 * i + 2];
    }
    // The 16-bit copy goes before the encoder takes its own memory.
    std::free(samples);

    const bool twoK = *width <= 2048 && *height <= 1080;
    const OPJ_UINT16 profile = twoK ? OPJ_PROFILE_CINEMA_2K : OPJ_PROFILE_CINEMA_4K;
    const int effectiveCap = *cap > 4096 ? *cap - 256 : *cap;
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.rsiz = profile;
    parameters.max_cs_size = effectiveCap;
    parameters.max_comp_size = static_cast<int>(0.8 * static_cast<double>(effectiveCap));
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = static_cast<float>(static_cast<double>(36 * pixels) / 8.0 / effectiveCap);
    parameters.cp_disto_alloc = 1;
    parameters.prog_order = OPJ_CPRL;
    parameters.numresolution = twoK ? 6 : 7;
    parameters.cblockw_init = 32;
    parameters.cblockh_init = 32;
    parameters.irreversible = 1;
    parameters.tcp_mct = 1;
    parameters.subsampling_dx = 1;
    parameters.subsampling_dy = 1;
    parameters.tile_size_on = OPJ_FALSE;

    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    if (!codec) {
        opj_image_destroy(image);
        return fail(EX_SOFTWARE, "Codec fehlt");
    }
    opj_set_error_handler(codec, stumm, nullptr);
    opj_set_warning_handler(codec, stumm, nullptr);
    opj_set_info_handler(codec, stumm, nullptr);
    if (!opj_setup_encoder(codec, &parameters, image)) {
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return fail(EX_SOFTWARE, "Kodierer nicht einrichtbar");
    }
    if (parameters.rsiz != profile) {
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return fail(EX_SOFTWARE, "Kein konformes D-Vadezi-Profil");
    }
    // Nothing at the output path is ever replaced: the input named again, an
    // earlier frame or anything else there is refused before encoding.
    const std::filesystem::path output(outputPath);
    struct stat existing {};
    const std::filesystem::path working =
        output.parent_path() / (".TarvelloVadezi-temp-" + tarvello::makeUUIDString() + ".j2c");
    tarvello::UniqueFd file;
    if (::lstat(outputPath, &existing) == 0 || working.string().size() >= sizeof workingFile) {
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return fail(EX_CANTCREAT, "Ausgabe nicht schreibbar: %s", outputPath);
    }
    std::strcpy(workingFile, working.c_str());
    std::signal(SIGTERM, removeWorkingFileAndEnd);
    std::signal(SIGINT, removeWorkingFileAndEnd);
    try {
        file = tarvello::createExclusive(working);
    } catch (const std::exception&) {
        workingFile[0] = '\0';
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return fail(EX_CANTCREAT, "Ausgabe nicht schreibbar: %s", outputPath);
    }
    int descriptor = file.get();
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    if (!stream) {
        ::unlink(workingFile);
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return fail(EX_CANTCREAT, "Ausgabe nicht schreibbar: %s", outputPath);
    }
    opj_stream_set_user_data(stream, &descriptor, nullptr);
    opj_stream_set_write_function(stream, writeToFile);
    opj_stream_set_skip_function(stream, skipInFile);
    opj_stream_set_seek_function(stream, seekInFile);
    bool encoded = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                   opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    // A codestream over its cap is no result, however the library ended.
    struct stat written {};
    if (encoded && (::fstat(descriptor, &written) != 0 || written.st_size > static_cast<off_t>(*cap))) encoded = false;
    file = tarvello::UniqueFd();
    if (!encoded) {
        ::unlink(workingFile);
        return fail(EX_IOERR, "Kodierung fehlgeschlagen");
    }
    try {
        tarvello::moveWithoutReplacing(working, output);
    } catch (const std::exception&) {
        ::unlink(workingFile);
        return fail(EX_CANTCREAT, "Ausgabe nicht schreibbar: %s", outputPath);
    }
    workingFile[0] = '\0';
    return EX_OK;
}
