/*
 * Sorts audio files into roles and target media by the words in their file and folder names. Names
 * and tables pass through the same normalize(), so matching is a plain set lookup. role() adds
 * joined neighbouring words to the single ones and then tests the tables in a fixed order, where
 * the first hit wins. Since several tables share words, that order is part of the result. medium()
 * works the same way on single words.
 */
#include "Tarvello/Media/Export/AudioRoleCatalog.h"

#include <algorithm>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/AlphanumericScalars.h"

namespace tarvello {

std::optional<AudioRole> audioRoleFromRawValue(int raw) {
    // The range is checked before the cast, so a stored number such as 0 or 7 gives none and not
    // an enumerator that does not exist.
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<AudioRole>(raw);
}

namespace AudioRoleCatalog {
namespace {

bool shares(const Terms& words, const Terms& table) {
    // Walks the smaller set and looks its words up in the larger, which keeps a short name cheap
    // against a long table. An empty set shares nothing.
    const Terms& small = words.size() <= table.size() ? words : table;
    const Terms& large = words.size() <= table.size() ? table : words;
    return std::any_of(small.begin(), small.end(), [&](const std::string& w) { return large.count(w) > 0; });
}

// Each table is built once, on first use; statics are initialised thread-safely.
#define TARVELLO_TERMS(name, ...)                                     \
    const Terms& name() {                                              \
        static const Terms terms = termSet(std::vector<std::string>{__VA_ARGS__}); \
        return terms;                                                  \
    }

}  // namespace

std::string normalize(std::string_view word) {
    // Plain ASCII folds to itself: only case and punctuation go. Names are
    // mostly ASCII, and matching normalises every token of every name.
    if (std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string out;
        for (char c : word) {
            // Other ASCII characters are dropped, not replaced by a separator: "Sound-Logo"
            // becomes "soundlogo", and a token of punctuation alone becomes an empty string.
            if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
        }
        return out;
    }
    // Lowercasing and the removal of diacritics come before the filter, so an accented letter is
    // reduced to its base letter first.
    return alphanumericScalars(unicode::withoutDiacritics(unicode::lowercased(word)));
}

Terms termSet(const std::vector<std::string>& words) {
    Terms out;
    // Table entries are folded like the names they meet, so a new entry may be written with
    // capitals or accents and still match.
    for (const auto& w : words) out.insert(normalize(w));
    return out;
}

Terms bigrams(const std::vector<std::string>& tokens) {
    Terms out;
    // {"sound", "logo", "v2"} gives "soundlogo" and "logov2". The test is written i + 1 < size()
    // because size() - 1 would wrap around for an empty list; fewer than two tokens give an empty
    // set.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) out.insert(normalize(tokens[i] + tokens[i + 1]));
    return out;
}

// Entries of two words are written as one, the form in which bigrams() delivers them. "onlinemix"
// and "digitalmix" also stand in the web table, "sendemix", "r128" and "ebur128" in the broadcast
// table; role() asks those tables first, so the narrower role wins.
TARVELLO_TERMS(fullMixTerms, "mix", "mischung", "tonmischung", "endmischung", "fullmix", "finalmix", "master", "mixmaster", "printmaster", "pm", "demomix", "demo",
               "onlinemix", "digitalmix", "gesamtmix", "vollmix", "sendemix", "finalemischung", "mixagefinal",
               "mixcomplet", "mezclafinal", "mezclacompleta", "mixfinale", "mixcompleto", "mixagemfinal", "eindmix",
               "volledigemix", "miksfinalny", "pelnymiks", "最終ミックス", "完成ミックス", "최종믹스", "풀믹스", "r128",
               "ebur128")
TARVELLO_TERMS(webMixTerms, "webmix", "onlinemix", "socialmix", "digitalmix")
TARVELLO_TERMS(broadcastMixTerms, "broadcastmix", "tvmix", "sendemix", "r128", "ebur128")
TARVELLO_TERMS(dialogueTerms, "dx", "dialogue", "dialog", "dial", "dia", "speech", "sprache", "dialoge", "voice", "vox",
               "vo", "voiceover", "narration", "narr", "sprecher", "sprecherin", "stimme", "vocals", "dub", "dubbing",
               "adr")
TARVELLO_TERMS(musicTerms, "mx", "music", "musik", "score", "bgm", "musique", "musica", "muziek", "muzyka", "音楽", "음악")
TARVELLO_TERMS(musicOnlyTerms, "musiconly", "musikonly", "onlymusic", "nurmusik")
TARVELLO_TERMS(effectsTerms, "fx", "sfx", "effects", "soundeffects", "effekte", "geraeusche", "sounddesign", "bruitages",
               "effets", "efectos", "efectossonoros", "effetti", "effettisonori", "efeitos", "geluidseffecten", "efekty",
               "効果音", "효과음", "pfx", "productionfx")
TARVELLO_TERMS(ambienceTerms, "amb", "atmo", "atmos", "ambience", "ambiance", "atmosphere", "backgrounds", "background",
               "roomtone", "atmosphaere", "ambientes", "ambiances")
TARVELLO_TERMS(voiceOverTerms, "vo", "voiceover", "voicover", "voice", "narration", "sprecher")
TARVELLO_TERMS(soundLogoTerms, "soundlogo", "soniclogo", "audiologo", "jingle", "sting", "mnemonic", "packshot",
               "packshotsting")
TARVELLO_TERMS(musicAndEffectsTerms, "me", "mne", "musicandeffects", "musiceffects", "dme", "splitdme", "international",
               "internationalversion", "internationaltrack")
TARVELLO_TERMS(elementTerms, "foley", "fol", "stem", "stems", "split", "splits", "elements")
TARVELLO_TERMS(mixFolderTerms, "mix", "mixes", "webmix", "final", "finals", "master", "masters", "printmaster", "delivery",
               "deliveries", "export", "exports", "broadcast", "tvmix", "onlinemix")
TARVELLO_TERMS(stemFolderTerms, "stem", "stems", "splits", "splitdme", "dme", "me", "elements", "dialogue", "dx", "music",
               "mx", "effects", "fx", "sfx", "ambience", "atmo", "foley", "voiceover", "vo", "soundlogo")
TARVELLO_TERMS(webMediumTerms, "web", "social", "digital", "onlinead", "onlinefilm")
TARVELLO_TERMS(broadcastMediumTerms, "tv", "broadcast", "sendung", "sendemix", "r128", "ebur128", "ott", "linear")
TARVELLO_TERMS(cutVariantTerms, "dircut", "directorscut", "dc", "boardversion", "jumpcut", "longversion", "kinofassung",
               "langfassung")
TARVELLO_TERMS(onlyTerms, "only", "solo")
TARVELLO_TERMS(negationTerms, "no", "ohne", "without", "sans", "senza", "sin", "sem", "bez", "kein", "keine", "not")

#undef TARVELLO_TERMS

const Terms& stemTerms() {
    // The union is built once from the tables of the single stem kinds, so a word added to one of
    // them also takes effect in the negation and "Atmos" rules of role().
    static const Terms terms = [] {
        Terms all;
        for (const Terms* t : {&dialogueTerms(), &musicTerms(), &effectsTerms(), &ambienceTerms(), &voiceOverTerms(),
                               &soundLogoTerms(), &musicAndEffectsTerms(), &elementTerms()})
            all.insert(t->begin(), t->end());
        return all;
    }();
    return terms;
}

AudioRole role(const std::vector<std::string>& nameTokens, const std::vector<std::string>& folderTokens) {
    // A negated stem word ("no music") drops out together with its negation.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < nameTokens.size(); ++i) {
        // The negation must stand directly before the stem word. "Spot no music mix" keeps "spot"
        // and "mix" and ends as a full mix, while a negation before some other word stays in the
        // list.
        if (negationTerms().count(normalize(nameTokens[i])) && i + 1 < nameTokens.size() &&
            stemTerms().count(normalize(nameTokens[i + 1]))) {
            ++i;
            continue;
        }
        kept.push_back(nameTokens[i]);
    }
    // Pairs are formed from the kept tokens, after the negated ones are gone, and the single words
    // join them in one set. That lets "M", "E" match as "me" and "music", "only" as "musiconly".
    Terms g = bigrams(kept);
    for (const auto& t : kept) g.insert(normalize(t));

    // "Atmos" beside a mix word names the format, not an ambience stem.
    if (g.count("atmos") && (shares(g, fullMixTerms()) || shares(g, webMixTerms()) || shares(g, broadcastMixTerms()))) {
        Terms withoutAtmos = g;
        withoutAtmos.erase("atmos");
        // For "Spot Atmos Mix" no stem word is left once "atmos" is out, so the name goes on to
        // the mix tests. In "Atmos Music Mix" the word "music" remains, the set stays unchanged
        // and the name becomes a stem.
        if (!shares(withoutAtmos, stemTerms()) && !shares(g, musicAndEffectsTerms())) g = std::move(withoutAtmos);
    }

    // Must come before the stem test: "music only" also contains "music" and would otherwise end
    // as a stem.
    if (shares(g, musicOnlyTerms())) return AudioRole::fullMix;
    // A stem word outranks a mix word in the same name, so "Music Mix" is a stem.
    if (shares(g, musicAndEffectsTerms()) || shares(g, stemTerms())) return AudioRole::stem;
    const Terms f = termSet(folderTokens);
    // The folder makes a stem of a name that has no stem word itself: "Spot A" in "Stems" becomes
    // one. A full-mix word in the name or a mix word among the folder tokens, as in "Stems Final",
    // prevents that.
    if (shares(f, stemFolderTerms()) && !shares(f, mixFolderTerms()) && !shares(g, fullMixTerms())) return AudioRole::stem;
    // "Online Mix" yields both "onlinemix" and "mix", and "TV Mix" both "tvmix" and "mix". Testing
    // the full-mix table earlier would turn both into plain full mixes.
    if (shares(g, webMixTerms())) return AudioRole::webMix;
    if (shares(g, broadcastMixTerms())) return AudioRole::broadcastMix;
    if (shares(g, fullMixTerms())) return AudioRole::fullMix;
    // Nothing in the name matched, so the folder decides: "Spot 30" in "Exports" is taken for a
    // full mix, and without such a folder word it stays a bare title.
    return shares(f, mixFolderTerms()) ? AudioRole::fullMix : AudioRole::bareTitle;
}

TargetMedium medium(const std::vector<std::string>& tokens) {
    const Terms words = termSet(tokens);
    // Web is asked first, so tokens with both "web" and "tv" give web. No pairs are formed here:
    // "onlinead" matches as one token, not as "online" and "ad".
    if (shares(words, webMediumTerms())) return TargetMedium::web;
    if (shares(words, broadcastMediumTerms())) return TargetMedium::broadcast;
    return TargetMedium::unknown;
}

}  // namespace AudioRoleCatalog

}  // namespace tarvello
