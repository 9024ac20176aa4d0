#include "Tarvello/Media/LocalIntelligence/SlateOCRProbe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>


#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieTimeLine.h"
#include "Platform/System/LibraryThreads.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceModelManifest.h"
#include "Tarvello/Media/LocalIntelligence/StripeBands.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarvello::SlateOCRProbe {

namespace {

constexpr std::int32_t slateTimescale = 600;
constexpr int widestFrame = 1280;
constexpr int tallestFrame = 720;

const std::vector<std::regex>& slatePatterns() {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> compiled;
        for (const char* text : {R"(\b(V|VER|VERSION|CUT)[ _-]?\d+[A-Z]?\b)",
                                 R"(\b\d{1,3}[.,]?\d*\s?(S|SEC|SEK|SECONDS?)\b)",
                                 R"(\b(DE|DEU|EN|ENG|GERMAN|ENGLISH)\b)",
                                 R"(\b(MASTER|FINAL|CLIENT|ONLINE|SOCIAL|TV|CTV|ATV|SPOT)\b)",
                                 R"(\b(16[:X]9|9[:X]16|4[:X]5|1[:X]1)\b)"}) {
            try {
                compiled.emplace_back(text);
            } catch (const std::regex_error&) {
                // A pattern that does not compile is skipped.
            }
        }
        return compiled;
    }();
    return patterns;
}

std::string uppercased(std::string text) {
    return ascii::uppercased(text);
}

std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// The frame showing at `seconds`, scaled to fit within 1280 × 720, as BGRA.
std::vector<RecognizedLine> recognizeWith(tesseract::TessBaseAPI& api, const unsigned char* bgra, int width,
                                          int height, int bytesPerRow, RecognitionLevel level);

std::vector<RecognizedLine> readFrameAt(tesseract::TessBaseAPI& api, const MovieFile& movie, const MediaTrack& track,
                                        double seconds, RecognitionLevel level, std::stop_token stop) {
    int width = track.displayWidth > 0 ? track.displayWidth : track.width;
    int height = track.displayHeight > 0 ? track.displayHeight : track.height;
    if (width <= 0 || height <= 0) return {};
    const double scale = std::min({1.0, double(widestFrame) / width, double(tallestFrame) / height});
    width = std::max(2, int(std::lround(width * scale)) & ~1);
    height = std::max(2, int(std::lround(height * scale)) & ~1);

    FrameReader::Settings settings{fourCharacterCode("BGRA"), width, height};
    settings.quietDecoder = true;
    FrameReader::Composition composition;
    composition.renderWidth = width;
    composition.renderHeight = height;
    composition.rotationDegrees = track.rotationDegrees;
    composition.keepsSourceTiming = true;
    composition.start = MediaTime::make(std::llround(seconds * slateTimescale), slateTimescale);
    composition.origin = movieTimeLine(movie.tracks(), theFirstSoundTrack).originTime();
    MovieReader reader(movie, stop);
    auto output = MovieReader::videoCompositionOutput(track.index, settings, composition);
    if (!reader.canAdd(*output)) return {};
    reader.add(output);
    if (!reader.startReading()) return {};
    const auto sample = output->copyNextSampleBuffer();
    reader.cancelReading();
    if (!sample) return {};
    // A picture more than the tolerance away from the time asked for is no answer for it.
    if (sample->presentationTime.valid) {
        const double shown = sample->presentationTime.seconds();
        const double length = sample->duration.valid ? sample->duration.seconds() : 0;
        if (std::isfinite(shown) && (shown > seconds + 0.08 || shown + std::max(length, 0.0) < seconds - 0.08))
            return {};
    }
    const AVFrame* frame = sample->frame();
    if (!frame || !frame->data[0]) return {};
    return recognizeWith(api, frame->data[0], frame->width, frame->height, frame->linesize[0], level);
}

}  // namespace

bool matchesSlatePattern(const std::string& text) {
    const std::string upper = uppercased(text);
    return std::any_of(slatePatterns().begin(), slatePatterns().end(),
                       [&](const std::regex& pattern) { return std::regex_search(upper, pattern); });
}

std::vector<double> passTimes(int pass, double duration, double pictureStart) {
    // A slate opens the picture, wherever on the movie's time line that begins.
    const double start = std::isfinite(pictureStart) && pictureStart > 0 ? pictureStart : 0;
    const double length = duration - start;
    std::vector<double> times;
    if (pass == 1) {
        times.push_back(start);
        if (length > 0.5) times.push_back(start + 0.5);
        if (length > 1.0) times.push_back(start + 1.0);
    } else {
        if (length > 0.25) times.push_back(start + 0.25);
        if (length > 0.75) times.push_back(start + 0.75);
    }
    return times;
}

// Quote marks on a word's ends, which the recognizer reads into the word ('‘ACME'); an apostrophe inside stays.
std::string withoutQuotesOnWords(const std::string& text) {
    static const std::u32string quotes = U"'\"`\u2018\u2019\u201a\u201b\u201c\u201d\u201e\u201f\u00ab\u00bb\u2039\u203a";
    const std::u32string in = unicode::scalars(text);
    std::u32string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (quotes.find(in[i]) != std::u32string::npos) {
            // A run of quote marks at a word's start or end.
            std::size_t end = i;
            while (end < in.size() && quotes.find(in[end]) != std::u32string::npos) ++end;
            const bool atStart = i == 0 || unicode::isWhiteSpace(in[i - 1]);
            const bool atEnd = end == in.size() || unicode::isWhiteSpace(in[end]);
            if (atStart || atEnd) {
                i = end - 1;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return unicode::utf8(out);
}

namespace {

bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The digit a letter of a code was read for: the recognizer, without its dictionaries, reads a code's
// zeros and ones after a letter as the letters they resemble (BO12 and BOl2 for B012, AOO1 for A001).
char32_t digitLookingLike(char32_t c) {
    if (c == U'O') return U'0';
    if (c == U'I' || c == U'l') return U'1';
    return 0;
}

// A word read as a code: one that holds a digit, in capitals, and whose letters, those looking like
// digits beside digits read as digits, stand alone between its numbers. Its first letter names the
// camera, roll or card and stays a letter. Other words stay as read (HERO1, PRO4, Vol1).
std::optional<std::u32string> asCode(std::u32string word) {
    if (std::none_of(word.begin(), word.end(), isAsciiDigit)) return std::nullopt;
    if (std::any_of(word.begin(), word.end(), [](char32_t c) { return c >= U'a' && c <= U'z' && c != U'l'; }))
        return std::nullopt;
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        for (std::size_t i = 1; i < word.size(); ++i) {
            const char32_t digit = digitLookingLike(word[i]);
            // Before a digit, or after one within the word: a letter ending a code is its own (12A).
            const bool nextToDigit = i + 1 < word.size() && (isAsciiDigit(word[i + 1]) || isAsciiDigit(word[i - 1]));
            if (digit && nextToDigit) {
                word[i] = digit;
                changed = again = true;
            }
        }
    }
    for (std::size_t i = 1; i < word.size(); ++i)
        if (isAsciiLetter(word[i]) && isAsciiLetter(word[i - 1])) return std::nullopt;
    return changed ? std::optional(word) : std::nullopt;
}

// The line with its codes' digits read as digits, so that no letter of a code is taken for a word.
std::string withDigitsInCodes(const std::string& text) {
    std::u32string line = unicode::scalars(text);
    for (std::size_t from = 0; from < line.size();) {
        if (!unicode::isAlphanumeric(line[from])) {
            ++from;
            continue;
        }
        std::size_t to = from;
        while (to < line.size() && unicode::isAlphanumeric(line[to])) ++to;
        const std::u32string word = line.substr(from, to - from);
        if (std::all_of(word.begin(), word.end(), [](char32_t c) { return isAsciiLetter(c) || isAsciiDigit(c); }))
            if (const auto code = asCode(word)) line.replace(from, word.size(), *code);
        from = to;
    }
    return unicode::utf8(line);
}

// Whether two readings are of one line, the marks over its letters aside.
bool sameLetters(const std::string& a, const std::string& b) {
    return a == b || unicode::withoutDiacritics(a) == unicode::withoutDiacritics(b);
}

// One line's readings joined: each letter with the marks any of them saw over it. The recognizer
// loses the dots of small coded type in some frames (MULLER for MÜLLER); it does not make them up.
std::string withMarksOfBoth(const std::string& a, const std::string& b) {
    const auto first = unicode::graphemeClusters(unicode::composed(a));
    const auto second = unicode::graphemeClusters(unicode::composed(b));
    if (first.count() != second.count()) return a;
    std::string joined;
    for (std::size_t i = 0; i < first.count(); ++i) {
        const std::string letter = first.utf8Character(i);
        joined += unicode::withoutDiacritics(letter) != letter ? letter : second.utf8Character(i);
    }
    return joined;
}

}  // namespace

void addFrameLines(SeenTable& seen, const std::vector<RecognizedLine>& lines, float minimumConfidence) {
    std::vector<std::pair<std::string, double>> kept;
    for (const auto& line : lines) {
        if (!(line.confidence >= double(minimumConfidence))) continue;
        std::string text = trimmed(withDigitsInCodes(withoutQuotesOnWords(line.text)));
        // Characters, not bytes: a lone umlaut is one character.
        if (unicode::scalars(text).size() <= 1) continue;
        // A text read several times in one frame counts once, with its first confidence.
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return sameLetters(k.first, text); });
        if (same == kept.end())
            kept.emplace_back(std::move(text), line.confidence);
        else
            same->first = withMarksOfBoth(same->first, text);
    }
    for (auto& [text, confidence] : kept) {
        // A line is one entry however many of its marks a frame's reading lost.
        Seen entry;
        std::string key = text;
        const auto same = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return sameLetters(s.first, text); });
        if (same != seen.end()) {
            entry = same->second;
            key = withMarksOfBoth(same->first, text);
            seen.erase(same);
        }
        entry.frames += 1;
        entry.confidence = std::max(entry.confidence, confidence);
        seen[key] = entry;
    }
}

std::vector<std::string> filterTokens(const SeenTable& seen) {
    std::vector<std::pair<std::string, Seen>> pairs(seen.begin(), seen.end());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.second.frames != b.second.frames) return a.second.frames < b.second.frames;
        if (a.second.confidence != b.second.confidence) return a.second.confidence < b.second.confidence;
        return a.first < b.first;
    });
    std::vector<std::string> kept;
    for (const auto& [text, entry] : pairs)
        if (entry.frames > 1 || (entry.confidence >= sureReading && matchesSlatePattern(text))) kept.push_back(text);
    return kept;
}

namespace {

std::unique_ptr<tesseract::TessBaseAPI> makeRecognizer(RecognitionLevel level) {
    boundParallelSectionsToThisThread();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Messages of the image library go nowhere: the probe never logs.
    static const bool imageLibraryQuiet = (setMsgSeverity(L_SEVERITY_NONE), true);
    (void)imageLibraryQuiet;
    // German first: read as English first, an umlaut loses its dots (MÜLLER as MULLER).
    // The recognizer's own messages, from its set-up on, go nowhere too.
    const std::vector<std::string> names{"debug_file"};
    const std::vector<std::string> values{"/dev/null"};
    if (api->Init(nullptr, "deu+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return nullptr;
    // Words are read as printed: no dictionary correction.
    api->SetVariable("load_system_dawg", "0");
    api->SetVariable("load_freq_dawg", "0");
    api->SetPageSegMode(level == RecognitionLevel::accurate ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_AUTO);
    return api;
}

// Paints the stripe bands of a clapperboard's sticks over in the picture's most common grey. Read as
// text they give words of their bars ('hhh'), and the recognizer's layout may drop real lines near them.
void withoutStripeBands(std::vector<unsigned char>& luma, int width, int height) {
    const auto bands = StripeBands::find(luma.data(), width, height, width);
    if (bands.empty()) return;
    std::vector<unsigned char> sorted(luma);
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const unsigned char background = sorted[sorted.size() / 2];
    // A margin for the soft edges of a coded picture.
    constexpr int margin = 2;
    for (const auto& band : bands)
        for (int y = std::max(0, band.top - margin); y < std::min(height, band.bottom + margin); ++y)
            for (int x = std::max(0, band.left - margin); x < std::min(width, band.right + margin); ++x)
                luma[std::size_t(y) * std::size_t(width) + std::size_t(x)] = background;
}

std::vector<RecognizedLine> recognizeWith(tesseract::TessBaseAPI& api, const unsigned char* bgra, int width,
                                          int height, int bytesPerRow, RecognitionLevel level) {
    std::vector<RecognizedLine> lines;
    if (!bgra || width <= 0 || height <= 0) return lines;
    std::vector<unsigned char> luma(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bgra + std::ptrdiff_t(y) * bytesPerRow;
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = row + std::ptrdiff_t(x) * 4;
            luma[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
                (unsigned char)std::lround(p[0] * 0.114 + p[1] * 0.587 + p[2] * 0.299);
        }
    }
    withoutStripeBands(luma, width, height);
    // Doubled in size for the accurate level: small slate type reads better larger.
    const int factor = level == RecognitionLevel::accurate ? 2 : 1;
    const int w = width * factor;
    const int h = height * factor;
    std::vector<unsigned char> gray(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            gray[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                luma[std::size_t(y / factor) * std::size_t(width) + std::size_t(x / factor)];
    // Its parallel sections run on this thread alone, however the process was started.
    boundParallelSectionsToThisThread();
    api.SetImage(gray.data(), w, h, 1, w);
    api.SetSourceResolution(150);
    if (api.Recognize(nullptr) != 0) return lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        lines.push_back({text.get(), double(it->Confidence(tesseract::RIL_TEXTLINE)) / 100.0});
    } while (it->Next(tesseract::RIL_TEXTLINE));
    api.Clear();
    return lines;
}

// Loading a recognizer's trained data costs more than reading several frames:
// recognizers are lent out and kept for the next scan, a few per level.
class RecognizerPool;
RecognizerPool& recognizers();

class RecognizerPool {
public:
    // A recognizer of the level; it returns to the pool when the last user lets go of it.
    std::shared_ptr<tesseract::TessBaseAPI> lend(RecognitionLevel level) {
        std::unique_ptr<tesseract::TessBaseAPI> api;
        {
            std::lock_guard lock(lock_);
            auto& idle = idle_[int(level)];
            if (!idle.empty()) {
                api = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!api) {
            api = makeRecognizer(level);
            if (!api) return nullptr;
            // The recognizer library keeps caches of its own in statics made at its
            // first use: the kept recognizers must go before those do.
            static const bool clearedAtExit = std::atexit([] { recognizers().clear(); }) == 0;
            (void)clearedAtExit;
        }
        return {api.release(), [this, level](tesseract::TessBaseAPI* returned) {
                    giveBack(level, std::unique_ptr<tesseract::TessBaseAPI>(returned));
                }};
    }

    void clear() {
        std::lock_guard lock(lock_);
        for (auto& idle : idle_) idle.clear();
    }

private:
    static constexpr std::size_t keptPerLevel = 2;

    void giveBack(RecognitionLevel level, std::unique_ptr<tesseract::TessBaseAPI> api) {
        std::lock_guard lock(lock_);
        auto& idle = idle_[int(level)];
        if (idle.size() < keptPerLevel) idle.push_back(std::move(api));
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_[2];
};

RecognizerPool& recognizers() {
    static RecognizerPool pool;
    return pool;
}

}  // namespace

std::vector<RecognizedLine> recognize(const unsigned char* bgra, int width, int height, int bytesPerRow,
                                      RecognitionLevel level) {
    const auto api = makeRecognizer(level);
    if (!api) return {};
    return recognizeWith(*api, bgra, width, height, bytesPerRow, level);
}

SeenTable scan(const std::filesystem::path& movie, const std::vector<double>& times, RecognitionLevel level,
               float minimumConfidence, SeenTable seen, std::stop_token stop) {
    if (times.empty()) return seen;
    const ffmpeg::SilentLibraryLog silent;  // the probe never logs
    std::unique_ptr<MovieFile> file;
    try {
        file = MovieFile::open(movie, stop);
    } catch (...) {
        return seen;
    }
    const auto videos = file->tracksOf(TrackKind::video);
    if (videos.empty()) return seen;
    const auto recognizer = recognizers().lend(level);
    if (!recognizer) return seen;
    for (double time : times) {
        if (stop.stop_requested()) return seen;
        try {
            addFrameLines(seen, readFrameAt(*recognizer, *file, *videos.front(), time, level, stop),
                          minimumConfidence);
        } catch (...) {
            // A frame that cannot be read contributes nothing.
        }
    }
    return seen;
}

bool isActive() {
    static const bool active = [] {
        const auto& manifest = LocalIntelligenceModelManifest::visionSlateOCR();
        return manifest && manifest->shippingMode == LocalIntelligenceModelManifest::ShippingMode::active;
    }();
    return active;
}

std::optional<VisualSlateEvidence> probe(const std::filesystem::path& movie, std::stop_token stop,
                                         const EvidenceReader& reader) {
    const ffmpeg::SilentLibraryLog silent;
    double duration = 0;
    double pictureStart = 0;
    try {
        const auto file = MovieFile::open(movie, stop);
        const MovieTimeLine line = movieTimeLine(file->tracks(), theFirstSoundTrack);
        duration = line.end > 0 ? line.end : file->duration().seconds();
        pictureStart = line.picture;
    } catch (...) {
        return std::nullopt;
    }
    if (!(duration > 0.1)) return std::nullopt;
    auto evidenceOf = [&](const std::vector<std::string>& kept) -> std::optional<VisualSlateEvidence> {
        if (kept.empty() || !reader) return std::nullopt;
        try {
            return reader(kept);
        } catch (...) {
            return std::nullopt;
        }
    };
    SeenTable seen = scan(movie, passTimes(1, duration, pictureStart), RecognitionLevel::fast, 0.5f, {}, stop);
    auto kept = filterTokens(seen);
    if (std::any_of(kept.begin(), kept.end(), [](const std::string& text) { return matchesSlatePattern(text); }))
        if (auto evidence = evidenceOf(kept)) return evidence;
    seen = scan(movie, passTimes(2, duration, pictureStart), RecognitionLevel::accurate, 0.45f, std::move(seen), stop);
    return evidenceOf(filterTokens(seen));
}

}  // namespace tarvello::SlateOCRProbe
