/*
 * Chooses a stem role by weighing audio scores against words found in the names. Six scores are
 * folded into speech, music and effects, a source name that declares effects may shift them, and
 * matching names add a limited boost. The strongest of the three wins only if it leads the
 * runner-up clearly; otherwise the clip stays unclassified.
 */
#include "Tarvello/AAF/Render/AAFSemanticDecisionRule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Render/AAFWholeWord.h"

namespace tarvello::AAFSemanticRule {
namespace {

// Entries in these lists must be lower case, since the names are lowercased before matching.
constexpr std::array<std::string_view, 9> declaredEffectsSourceWords = {
    "ambience", "ambient", "atmo", "atmos", "sfx", "foley", "room tone", "roomtone", "backgrounds"};
constexpr std::array<std::string_view, 11> speechNameWords = {
    "dialog", "dialogue", "dx", "voice", "vo", "adr", "speech", "sprecher", "interview", "narration", "sync"};
constexpr std::array<std::string_view, 6> musicNameWords = {"music", "musik", "mus", "mx", "score", "song"};
constexpr std::array<std::string_view, 14> effectsNameWords = {
    "sfx", "fx", "foley", "atmo", "atmos", "amb", "ambience", "ambient",
    "background", "backgrounds", "bg", "room tone", "roomtone", "noise"};

template <std::size_t N>
bool anyWholeWord(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return containsWholeWord(text, w); });
}

// NaN is handled first because std::clamp would pass it through.
double unitClamp(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

}  // namespace

AAFSemanticDecision decision(const AAFSemanticEvidence& evidence, const std::optional<std::string>& trackName,
                             const std::optional<std::string>& clipName, const std::optional<std::string>& sourceName) {
    double speech = evidence.speech;
    // Percussion counts towards both sides, more towards effects: 0.6 gives music 0.27 and effects
    // 0.432.
    double music = std::max({evidence.music, 0.92 * evidence.singing, 0.45 * evidence.percussion});
    double effects = std::max({evidence.effects, evidence.ambience, 0.72 * evidence.percussion});

    const std::string source = unicode::lowercased(sourceName.value_or(""));
    const bool declared = anyWholeWord(source, declaredEffectsSourceWords);
    // Music that equals or beats the stronger of speech and effects leaves the scores alone.
    // Otherwise speech 0.7, effects 0.3 and music 0.1 become effects 0.7 and speech 0.245.
    if (declared) {
        std::optional<double> top;
        if (speech > effects) {
            if (!(music >= speech)) top = speech;
        } else if (!(music >= effects)) {
            top = effects;
        }
        if (top) {
            effects = std::max(effects, *top);
            speech = std::min(speech, 0.35 * *top);
        }
    }

    std::string names;
    for (const auto* name : {&trackName, &clipName, &sourceName}) {
        if (!*name) continue;
        if (!names.empty()) names += ' ';
        names += unicode::lowercased(**name);
    }
    // Taken once before any score changes, so the order of the three tests does not matter. Silent
    // scores give a boost of 0, so names alone cannot choose a stem.
    const double boost = 0.25 * std::max({speech, music, effects});
    if (anyWholeWord(names, speechNameWords)) speech += boost;
    if (anyWholeWord(names, musicNameWords)) music += boost;
    if (anyWholeWord(names, effectsNameWords)) effects += boost;

    if (speech < 0.08 && music < 0.08 && effects < 0.08) return {AAFStemRole::sounds, 0.3, residualReason};

    std::array<std::pair<AAFStemRole, double>, 3> ranked = {
        {{AAFStemRole::voice, speech}, {AAFStemRole::music, music}, {AAFStemRole::sounds, effects}}};
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const double top = ranked[0].second;
    const double second = ranked[1].second;
    if (top < 0.08) return {AAFStemRole::unclassified, unitClamp(top), noiseFloorReason};
    // top is at least 0.08 here, so the division is sound. Scores of 0.6 and 0.4 give 0.33, which
    // is ambiguous; a tie gives 0, so the sort order of equals never decides a role.
    const double margin = (top - second) / top;
    if (margin < 0.35) return {AAFStemRole::unclassified, std::min(top, 1.0), ambiguousReason};
    return {ranked[0].first, unitClamp(0.55 * top + 0.45 * margin), declared ? declaredSourceReason : metadataReason};
}

}  // namespace tarvello::AAFSemanticRule
