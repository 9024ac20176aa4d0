/*
 * Turns source files, naming options and stored settings into output folders and file names. A
 * name is decorated, optionally renamed, then fitted to a byte limit and given a counter if the
 * disk already holds it; AAF copies are instead kept apart by a set the caller passes along.
 * Lengths are counted in UTF-8 bytes, but cuts fall between user-perceived characters. Planning
 * and checking create no files, so a path counts as taken only once something is written there.
 */
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include <unicode/uchar.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"

namespace tarvello::OutputPlanner {
namespace fs = std::filesystem;
namespace {

// A cut keeps at least this much of the name in front of a kept token.
constexpr std::size_t minimumKeptHead = 12;

// User-perceived characters, in order.
std::vector<std::string> characters(std::string_view text) { return unicode::graphemes(text); }

// The second test is needed because digits and caseless scripts equal their own uppercase form
// too.
bool isUppercaseCharacter(const std::string& character) {
    return unicode::uppercased(character) == character && unicode::lowercased(character) != character;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or it would match without
    // end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The text cut to `maxBytes` out of its middle: its start and its end stay,
// where the names of a delivery's files differ most (a scene number, a role).
std::string cutInTheMiddle(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // A limit no larger than the ellipsis leaves no room for text, and the result is the ellipsis
    // alone.
    const std::size_t room = maxBytes > ellipsis.size() ? maxBytes - ellipsis.size() : 0;
    const std::vector<std::string> all = characters(text);
    // The end is filled first, with up to a third of the room, and the start takes what remains.
    // With 30 bytes of room the end gets at most 10; if its characters fill only 8, the start may
    // use 22.
    std::size_t headEnd = 0, tailStart = all.size(), head = 0, tail = 0;
    while (tailStart > 0 && tail + all[tailStart - 1].size() <= room / 3) tail += all[--tailStart].size();
    while (headEnd < tailStart && head + tail + all[headEnd].size() <= room) head += all[headEnd++].size();
    std::string out;
    for (std::size_t i = 0; i < headEnd; ++i) out += all[i];
    out += ellipsis;
    for (std::size_t i = tailStart; i < all.size(); ++i) out += all[i];
    return out;
}

// The text cut to `limit` bytes by `cut` (out of its middle unless told);
// when `keep` occurs in it and there is room, its last occurrence and what
// follows stay whole and only the text before is cut.
std::string cutKeeping(const std::string& text, std::string_view keep, std::size_t limit,
                       std::string (*cut)(std::string_view, std::size_t) = cutInTheMiddle) {
    if (text.size() <= limit) return text;
    if (!keep.empty()) {
        const std::size_t at = text.rfind(keep);
        // A token at the very start has no text before it to cut, and one that would leave under
        // 12 bytes for the head is given up. With limit 40 and a 20-byte tail, 20 + 12 fits, so
        // the head is cut to 20 bytes.
        if (at != std::string::npos && at > 0 && text.size() - at + minimumKeptHead <= limit) {
            const std::string tail = text.substr(at);
            return cut(std::string_view(text).substr(0, at), limit - tail.size()) + tail;
        }
    }
    return cut(text, limit);
}

std::string folded(std::string_view text, bool web) { return web ? webSafe(text) : std::string(text); }

std::shared_ptr<Defaults> settings() {
    // A settings store that cannot be opened yields null, which storedFlag reads as off, so naming
    // goes on without it.
    try {
        return TarvelloTestEnvironment::defaults();
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool storedFlag(std::string_view key) {
    const auto store = settings();
    return store && store->boolean(key);
}

bool entryExists(const fs::path& path) {
    struct stat info{};
    // lstat does not follow links, so a link whose target is gone still occupies its name. A
    // failure for whatever reason counts as a free name.
    return ::lstat(path.c_str(), &info) == 0;
}

// folder / (base + addition + "." + extension), the base cut when the whole
// would pass the file system's limit.
fs::path candidateURL(const fs::path& folder, const std::string& base, const std::string& addition,
                      const std::string& extension) {
    // The extra byte is the dot: addition " 2" with extension wav takes 2 + 3 + 1 = 6 bytes. Only
    // the base is shortened, so counter and extension stay whole.
    const std::size_t fixed = addition.size() + (extension.empty() ? 0 : extension.size() + 1);
    std::string name = base;
    if (name.size() + fixed > fileNameByteLimit)
        name = truncate(base, fileNameByteLimit > fixed + minimumKeptHead ? fileNameByteLimit - fixed : minimumKeptHead);
    name += addition;
    if (!extension.empty()) name += "." + extension;
    return folder / name;
}

const std::map<std::string, std::string>& abbreviations() {
    // Keys must be lowercase, because the lookup lowercases the word. The values are written as
    // they appear for a capitalised word.
    static const std::map<std::string, std::string> table = {
        {"additional", "Addtnl"}, {"audio", "Audo"},          {"campaign", "Cmpgn"},  {"cinema", "Cin"},
        {"communication", "Cmmnctn"}, {"deutsch", "DE"},       {"dialogue", "Dlgue"},  {"documentation", "Dcmnttn"},
        {"english", "EN"},        {"final", "Fnl"},           {"german", "GER"},      {"information", "Infrmtn"},
        {"international", "Intrntnl"}, {"master", "Mstr"},    {"music", "Msc"},       {"musik", "Msk"},
        {"online", "Onl"},        {"original", "Orig"},       {"reference", "Ref"},   {"revision", "Rev"},
        {"stereo", "St"},         {"surround", "Surr"},       {"version", "Ver"},     {"voiceover", "VO"},
    };
    return table;
}

bool containsVowel(const std::string& character) {
    static const std::u32string vowels = unicode::scalars(abbreviationVowels);
    // One vowel scalar is enough, so a letter followed by combining accents counts by its base
    // letter.
    for (char32_t scalar : unicode::scalars(character))
        if (vowels.find(scalar) != std::u32string::npos) return true;
    return false;
}

std::string abbreviatedWord(const std::string& word) {
    const std::vector<std::string> chars = characters(word);
    const std::size_t n = chars.size();
    if (n < 5) return word;
    const std::string upper = unicode::uppercased(word);
    // The table comes before the digit and all-capitals checks, so MASTER becomes MSTR although
    // other all-capitals words stay. Master gives Mstr and master gives mstr.
    if (auto entry = abbreviations().find(unicode::lowercased(word)); entry != abbreviations().end()) {
        if (word == upper) return unicode::uppercased(entry->second);
        if (isUppercaseCharacter(chars.front())) return entry->second;
        return unicode::lowercased(entry->second);
    }
    const std::u32string scalars = unicode::scalars(word);
    // A word with a digit stays whole, since dropping letters from something like Scene12 would
    // make the number harder to place.
    if (std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }))
        return word;
    // All-capitals words stay as they are, and so do words in scripts without case, which equal
    // their uppercase form.
    if (word == upper) return word;
    // First and last two characters stay; of the rest only those without a vowel.
    std::string result = chars.front();
    // Runs up to the third-last character; the length check above guarantees that the last two
    // exist. With o and u among the vowels, Product keeps P, then r and d, then c and t: Prdct.
    for (std::size_t i = 1; i + 2 < n; ++i)
        if (!containsVowel(chars[i])) result += chars[i];
    return result + chars[n - 2] + chars[n - 1];
}

std::string lowercasedASCII(std::string text) { return ascii::lowercased(text); }

}  // namespace

// ---- Names ----

std::string sanitize(std::string_view text) { return sanitizedFileName(text); }

std::string webSafe(std::string_view text) {
    // Composing must come first: a u with a separate combining diaeresis becomes one ü and is then
    // written ue. Stripping diacritics before the replacements would leave a plain u.
    std::string result = unicode::composed(text);
    static const std::pair<const char*, const char*> german[] = {
        {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"Ä", "Ae"}, {"Ö", "Oe"}, {"Ü", "Ue"}, {"ß", "ss"}};
    for (const auto& [from, to] : german) replaceAll(result, from, to);
    result = unicode::withoutDiacritics(result);
    std::string out;
    // Goes byte by byte, so a character outside the alphabet vanishes without a substitute. The
    // result can be empty, and callers have to provide a fallback name.
    for (char c : result) {
        if (c == ' ') c = '_';
        if (webSafeAlphabet.find(c) != std::string_view::npos && c != '\0') out.push_back(c);
    }
    return out;
}

std::string abbreviate(std::string_view text) {
    std::string out;
    std::u32string word;
    // Words are runs of letters and digits; whatever lies between them is copied unchanged. Final
    // Mix_v2 becomes Fnl Mix_v2, as words under five characters are left alone.
    auto flush = [&] {
        if (!word.empty()) out += abbreviatedWord(unicode::utf8(word));
        word.clear();
    };
    for (char32_t scalar : unicode::scalars(text)) {
        if (unicode::isAlphanumeric(scalar)) {
            word.push_back(scalar);
            continue;
        }
        flush();
        out += unicode::utf8(std::u32string(1, scalar));
    }
    // The last word has no separator behind it to trigger the flush.
    flush();
    return out;
}

std::string truncate(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    const std::size_t room = maxBytes > ellipsis.size() ? maxBytes - ellipsis.size() : 0;
    std::string out;
    for (const std::string& character : characters(text)) {
        // Stops at the first character that does not fit; a shorter one further on is not pulled
        // forward.
        if (out.size() + character.size() > room) break;
        out += character;
    }
    return out + std::string(ellipsis);
}

std::size_t nameByteBudget(std::string_view fileExtension) {
    // Signed arithmetic keeps a very long extension from wrapping round: wav leaves 236 bytes,
    // while a 300-byte extension gives -61 and is raised to 32.
    const auto budget = 239 - static_cast<std::int64_t>(fileExtension.size());
    return static_cast<std::size_t>(std::max<std::int64_t>(budget, 32));
}

NameOptions NameOptions::current() {
    NameOptions options;
    options.technical = storedFlag(technicalDetailsKey);
    options.webSafe = storedFlag(webSafeKey);
    if (auto snapshot = NameShiftActivation::current()) options.nameShift = std::move(snapshot->rules);
    // Taken once per options object; applyNameShift puts it into each context, so all names made
    // with the same options carry the same time.
    options.date = std::chrono::system_clock::now();
    return options;
}

std::string NameOptions::decorate(std::string_view name, std::string_view technicalToken,
                                  std::string_view fileExtension) const {
    const std::string token = technical ? std::string(technicalToken) : std::string();
    // The token sits between name and suffix, and sanitizing comes last so that it also covers the
    // prefix, the suffix and what folding leaves behind.
    std::string result = sanitize(folded(prefix + std::string(name) + token + suffix, webSafe));
    // Folding can remove everything, for instance from a name with no character in the web
    // alphabet. The bare name is then used unfolded and undecorated, and the fallback name only if
    // that is empty too.
    if (result.empty()) {
        result = sanitize(name);
        if (result.empty()) result = fallbackOutputName;
        return cutKeeping(result, {}, nameByteBudget(fileExtension));
    }
    // The token is folded the same way as the name, otherwise it would not be found in the result
    // and could be cut.
    return cutKeeping(result, folded(token, webSafe), nameByteBudget(fileExtension));
}

std::string composeName(std::string_view primary, std::string_view secondary, std::string_view technicalToken,
                        std::string_view fileExtension, const NameOptions& options) {
    const std::size_t budget = nameByteBudget(fileExtension);
    const std::string token = options.technical ? std::string(technicalToken) : std::string();
    const std::string sep(separator);
    auto join = [&](std::string_view p, std::string_view a) {
        std::string joined = std::string(p) + sep + std::string(a);
        std::string r = sanitize(folded(options.prefix + joined + token + options.suffix, options.webSafe));
        // If folding empties the whole, the two names are joined again without folding, prefix,
        // token or suffix.
        return r.empty() ? sanitize(joined) : r;
    };

    // Shortening goes in steps and stops at the first result that fits: both names in full, the
    // second abbreviated, both abbreviated, and finally both truncated. The first name thus stays
    // readable longest.
    std::string r = join(primary, secondary);
    if (r.size() <= budget) return r;
    const std::string a = abbreviate(secondary);
    r = join(primary, a);
    if (r.size() <= budget) return r;
    const std::string p = abbreviate(primary);
    r = join(p, a);
    if (r.size() <= budget) return r;

    // The frame is the text around the two names, measured after folding and sanitizing since both
    // can change its size. What it leaves of the budget is shared out between the names.
    std::string frame = sanitize(folded(options.prefix + sep + token + options.suffix, options.webSafe));
    if (frame.empty()) frame = sanitize(separator);
    auto room = static_cast<std::int64_t>(budget) - static_cast<std::int64_t>(frame.size());
    // The second name gets a third of the room but at least 6 bytes: 90 bytes split into 60 and
    // 30, 15 into 9 and 6. Room under 12 is raised to 12, which can overrun the budget, so the
    // joined name is cut once more at the end.
    std::int64_t secondaryRoom = 6;
    if (room < 12) room = 12;
    else if (room > 17) secondaryRoom = room / 3;
    const std::int64_t primaryRoom = std::max<std::int64_t>(room - secondaryRoom, 6);
    const std::string x = truncate(p, static_cast<std::size_t>(primaryRoom));
    const std::string y = truncate(a, static_cast<std::size_t>(secondaryRoom));
    // Both names are cut already, each keeping its start.
    return cutKeeping(join(x, y), folded(token, options.webSafe), budget, truncate);
}

namespace {
const Logger& outputPlannerLog() {
    static const Logger logger("processing");
    return logger;
}
}  // namespace

std::optional<NameShiftMediaFacts> deliveredAudioFacts(const fs::path& source, bool keepsInsertsTail,
                                                       const std::optional<InsertsConfig>& chain, bool namesLength,
                                                       std::stop_token stop) {
    auto facts = NameShiftMediaFacts::forSourceAudio(source);
    // The length through the inserts is worked out only when the source has a duration, the tail
    // is kept and a length is named. If that yields nothing, the source's own duration stays.
    if (!facts || !facts->durationSeconds || !keepsInsertsTail || !namesLength) return facts;
    try {
        if (const auto delivered = AudioExporter::deliveredSecondsThroughInserts(source, chain, stop))
            facts->durationSeconds = *delivered;
    } catch (const std::exception& e) {
        // Named by the sound's own length; the delivery tells what fails.
        outputPlannerLog().notice("Laenge durch die Inserts nicht bestimmbar: " + logPrivate(e.what()));
    }
    return facts;
}

std::string applyNameShift(const std::string& name, const NameShiftContext& context,
                           std::optional<std::int64_t> sequence, const NameOptions& options) {
    if (!options.nameShift) return name;
    // Works on a copy, so the caller's context can serve for further names.
    NameShiftContext shifted = context;
    shifted.date = options.date;
    shifted.sequence = sequence;
    // Facts already in the context are reused. The file is probed only when a rule names one of
    // them and the context knows the source.
    if (options.nameShift->usesMediaFactTokens() && !shifted.media && shifted.sourceAudio)
        shifted.media = deliveredAudioFacts(*shifted.sourceAudio, options.keepsInsertsTail, options.insertsChain,
                                            options.nameShift->usesLengthTokens());
    return NameShiftEngine::applyRules(*options.nameShift, name, shifted, NameShiftSpelling::shared()).name;
}

// ---- Places ----

fs::path destinationFolder(const fs::path& source) {
    // The project lookup uses the mapped path, not the one passed in. A sound in /a/media whose
    // recorded project lies in /b is delivered to /b, others to their own folder.
    const fs::path file = MultiMonoStellvertreter::sourceURL(source);
    if (auto project = ProjektHerkunft::lookup(file)) return project->parent_path();
    return file.parent_path();
}

PlannedOutput plan(const fs::path& source, const std::optional<fs::path>& folder, const NameOptions& options) {
    PlannedOutput planned;
    planned.folder = folder ? *folder : destinationFolder(source);
    auto [base, extension] = baseNameAndExtension(source);
    // No channel-layout token is passed, so a plain plan does not open the file for it; callers
    // that want the token decorate the name themselves.
    planned.name = options.decorate(base, {}, extension);
    planned.fileExtension = extension;

    NameShiftContext& context = planned.context;
    context.date = std::chrono::system_clock::now();
    // The context holds the base name before decoration, so tokens do not pick up the prefix or
    // suffix.
    context.audio = base;
    context.fileExtension = extension;
    context.sourceAudio = source;
    context.fillDisplaySettings();
    return planned;
}

fs::path uniqueURL(const fs::path& url) {
    const fs::path folder = url.parent_path();
    const auto [base, extension] = baseNameAndExtension(url);
    // Even the first candidate goes through the length limit, so the returned name can differ from
    // the requested one without any collision.
    const fs::path first = candidateURL(folder, base, {}, extension);
    if (!entryExists(first)) return first;
    for (int counter = firstCounter; counter <= lastCounter; ++counter) {
        fs::path candidate = candidateURL(folder, base, " " + std::to_string(counter), extension);
        if (!entryExists(candidate)) return candidate;
    }
    // With every counter taken, a random UUID sets the name apart, and the disk is not asked
    // again.
    return candidateURL(folder, base, " " + makeUUIDString(), extension);
}

std::string fitFileName(std::string_view name, std::string_view fileExtension, std::string_view keep) {
    std::string fitted = sanitize(name);
    if (fitted.empty()) fitted = fallbackOutputName;
    // Space for a counter is set aside in advance, so that uniqueURL can usually add one without
    // cutting the name, and its kept token, again.
    const std::size_t fixed = counterReserve + (fileExtension.empty() ? 0 : fileExtension.size() + 1);
    // An extension too long to leave a name room cannot be helped here.
    const std::size_t limit = fileNameByteLimit > fixed + minimumKeptHead ? fileNameByteLimit - fixed : minimumKeptHead;
    return cutKeeping(fitted, keep, limit);
}

fs::path outputURL(const fs::path& folder, std::string_view name, std::string_view fileExtension,
                   std::string_view technical) {
    // The extension is added only after fitting and so cannot be cut. The technical token stays
    // whole if the name still holds it after renaming and there is room.
    std::string file = fitFileName(name, fileExtension, technical);
    if (!fileExtension.empty()) file += "." + std::string(fileExtension);
    return uniqueURL(folder / file);
}

// Names that differ only in case, or in composed against decomposed accents, get the same key, as
// they can mean one file on a case-insensitive volume.
std::string fileNameKey(std::string_view name) { return unicode::caseFoldedDecomposed(name); }

std::string uniqueFileName(std::string_view base, std::string_view fileExtension, std::set<std::string>& taken) {
    const bool web = storedFlag(webSafeKey);
    std::string name = sanitize(folded(base, web));
    if (name.size() > uniqueFileNameByteLimit) {
        std::vector<std::string> chars = characters(name);
        // Removes whole characters from the end, without an ellipsis. The list holds exactly the
        // pieces of the name, so shrinking both together keeps them in step.
        while (name.size() > uniqueFileNameByteLimit && !chars.empty()) {
            name.resize(name.size() - chars.back().size());
            chars.pop_back();
        }
    }
    if (name.empty()) name = fallbackAudioName;
    const std::string extension = fileExtension.empty() ? std::string("wav") : std::string(fileExtension);
    const std::string sep = web ? "_" : " ";
    std::string candidate = name + "." + extension;
    // Compares keys, not spellings: Boom.wav gets a counter when boom.wav is taken. The counter is
    // added after the cut, so the byte limit above has to leave room for it and the extension.
    for (std::int64_t counter = firstCounter; taken.contains(fileNameKey(candidate)); ++counter)
        candidate = name + sep + std::to_string(counter) + "." + extension;
    // Recording the name makes the next call with the same set avoid it; the disk is not
    // consulted.
    taken.insert(fileNameKey(candidate));
    return candidate;
}

// ---- Extensions and tokens ----

std::optional<std::string> videoFileExtension(const std::optional<VideoConversionPlan>& plan) {
    if (!plan) return std::nullopt;
    switch (plan->codec) {
    // Nothing here means that the plan does not fix the container, and videoContainerExtension
    // chooses it instead.
    case VideoConversionPlan::Codec::h264: return std::nullopt;
    case VideoConversionPlan::Codec::dnxhdMXF: return "mxf";
    case VideoConversionPlan::Codec::jpeg:
    case VideoConversionPlan::Codec::proRes422:
    case VideoConversionPlan::Codec::dnxhdMOV: return "mov";
    }
    return std::nullopt;
}

std::string videoContainerExtension(const fs::path& video, const fs::path& audio,
                                    std::optional<AudioFormatOption> containerFormat) {
    const std::string pictureExtension = lowercasedASCII(baseNameAndExtension(video).second);
    // Only mp4 and m4v pictures keep their extension, and every other picture goes to mov.
    const std::string container = pictureExtension == "mp4" || pictureExtension == "m4v" ? pictureExtension : "mov";
    switch (containerFormat.value_or(AudioFormatOption::keepOriginal)) {
    case AudioFormatOption::wav:
    case AudioFormatOption::oggVorbis:
    case AudioFormatOption::opus:
    case AudioFormatOption::flac:
    case AudioFormatOption::g711uLaw:
    case AudioFormatOption::g711aLaw: return "mov";
    case AudioFormatOption::m4a:
    case AudioFormatOption::mp3:
    case AudioFormatOption::keepOriginalAACMP4: return container;
    case AudioFormatOption::keepOriginal: break;
    }
    // Without a chosen format the sound file decides: an mp4 picture with a .wav gives mov, with
    // an .m4a it stays mp4.
    const std::string sound = lowercasedASCII(baseNameAndExtension(audio).second);
    return sound == "wav" || sound == "aiff" || sound == "aif" || sound == "caf" ? "mov" : container;
}

std::string channelLayoutToken(const fs::path& audio) {
    try {
        // The facts its row read, where they are still those of the file: no opening of its own.
        const auto facts = SoundFileFacts::known(audio);
        const MediaAsset asset = facts ? facts->asset : MediaAsset::probe(audio);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        // Mono and stereo carry no token, nor does a file without an audio track.
        if (!track || track->channels <= 2) return {};
        const auto token = DownmixEinstellungen::standard().fileNameToken(Kanalbelegung::erkenne(*track).belegung);
        // The underscore belongs to the token, so name builders append it without a separator of
        // their own.
        return token ? "_" + *token : std::string();
    } catch (const std::exception&) {
        // An unreadable file only loses its token; its output can still be named.
        return {};
    }
}

// ---- AAF export names ----

namespace {
// The name, never empty, cut so that it, its ending and a counter fit.
std::string withEnding(std::string name, std::string_view ending) {
    if (name.empty()) name = fallbackProjectName;
    // Only the name is cut; the ending is taken off the limit first and appended whole.
    return cutKeeping(name, {}, fileNameByteLimit - counterReserve - ending.size()) + std::string(ending);
}
}  // namespace

std::string aafProjectFileName(std::string_view name) {
    std::string n = sanitize(name);
    if (n.empty()) n = fallbackProjectName;
    if (!storedFlag(webSafeKey)) return withEnding(n, " - AAF.aaf");
    // Web folding can empty the name after the check above, which withEnding catches with the
    // fallback project name.
    return withEnding(sanitize(webSafe(n)), "_AAF.aaf");
}

std::string audioFilesFolderName(const fs::path& source, std::optional<bool> web) {
    const std::string n = sanitize(baseNameAndExtension(source).first);
    // A value passed by the caller overrides the stored setting. In plain mode Spot.aaf gives the
    // folder Spot Audio Files.
    if (!web.value_or(storedFlag(webSafeKey))) return withEnding(n, " Audio Files");
    // Folded, then sanitized again: folding can leave a leading dot.
    return withEnding(sanitize(webSafe(n)), "_Audio_Files");
}

bool touchesAudioListWorkFolder(const std::vector<fs::path>& sources, const std::vector<fs::path>& outputs) {
    if (std::any_of(sources.begin(), sources.end(), [](const fs::path& url) { return isInAudioListWorkFolder(url); }))
        return true;
    return std::any_of(outputs.begin(), outputs.end(), [](const fs::path& url) {
        // An output is tested at the place destinationFolder gives it, which can be a project's
        // folder and not the one in its path.
        return isInAudioListWorkFolder(destinationFolder(url) / url.filename());
    });
}

// Returns the name without its counter and the next number to try: Mix 3 gives Mix and 4. Mix and
// Mix 1 come back whole with the first counter, as only numbers above 1 count.
std::pair<std::string, std::int64_t> splitCounter(std::string_view name) {
    const std::size_t space = name.rfind(' ');
    if (space != std::string_view::npos) {
        std::string_view digits = name.substr(space + 1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            if (digits.front() == '-') digits = {};  // never above 1
            else digits.remove_prefix(1);
        }
        std::int64_t value = 0;
        bool valid = !digits.empty();
        for (char c : digits) {
            // Checks before multiplying that value * 10 plus the digit still fits; a longer run of
            // digits is treated as part of the name.
            if (c < '0' || c > '9' || value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
                valid = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        // The largest value is excluded because adding 1 to it would overflow.
        if (valid && value > 1 && value < std::numeric_limits<std::int64_t>::max())
            return {std::string(name.substr(0, space)), value + 1};
    }
    return {std::string(name), firstCounter};
}

}  // namespace tarvello::OutputPlanner
