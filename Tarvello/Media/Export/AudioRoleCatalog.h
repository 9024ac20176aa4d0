#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// What a file name says an audio delivery is. Compares by raw value.
enum class AudioRole : int { webMix = 6, broadcastMix = 5, fullMix = 4, bareTitle = 3, neutral = 2, stem = 1 };

// 1...6; none for any other number.
std::optional<AudioRole> audioRoleFromRawValue(int raw);

enum class TargetMedium { web, broadcast, unknown };

// The role and medium vocabulary of file and folder names, in several
// languages. Tables are sets of normalised words, built once; all functions
// are pure.
namespace AudioRoleCatalog {

using Terms = std::set<std::string>;

// Lower-cased, folded without diacritics, reduced to letters, marks and numbers.
std::string normalize(std::string_view word);
Terms termSet(const std::vector<std::string>& words);
// The normalised joins of each token with the next one.
Terms bigrams(const std::vector<std::string>& tokens);

AudioRole role(const std::vector<std::string>& nameTokens, const std::vector<std::string>& folderTokens);
TargetMedium medium(const std::vector<std::string>& tokens);

const Terms& fullMixTerms();
const Terms& webMixTerms();
const Terms& broadcastMixTerms();
const Terms& dialogueTerms();
const Terms& musicTerms();
const Terms& musicOnlyTerms();
const Terms& effectsTerms();
const Terms& ambienceTerms();
const Terms& voiceOverTerms();
const Terms& soundLogoTerms();
const Terms& musicAndEffectsTerms();
const Terms& elementTerms();
const Terms& stemTerms();
const Terms& mixFolderTerms();
const Terms& stemFolderTerms();
const Terms& webMediumTerms();
const Terms& broadcastMediumTerms();
const Terms& cutVariantTerms();
const Terms& onlyTerms();
const Terms& negationTerms();

}  // namespace AudioRoleCatalog

}  // namespace tarvello
