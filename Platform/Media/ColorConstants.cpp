/*
 * Maps numeric colour codes to their constant texts and back through three fixed tables, one for
 * each kind. Both lookups go through table() and compare exactly; neither folds a code first.
 */
#include "Platform/Media/ColorConstants.h"

#include <array>

namespace tarvello::ColorConstants {

namespace {
constexpr std::array<Entry, 6> primariesTable{{
    {1, "ITU_R_709_2"},
    {5, "EBU_3213"},
    {6, "SMPTE_C"},
    {9, "ITU_R_2020"},
    {11, "DCI_P3"},
    {12, "P3_D65"},
}};
constexpr std::array<Entry, 8> transferTable{{
    {1, "ITU_R_709_2"},
    {7, "SMPTE_240M_1995"},
    {8, "Linear"},
    {13, "sRGB"},
    {14, "ITU_R_2020"},
    {16, "SMPTE_ST_2084_PQ"},
    {17, "SMPTE_ST_428_1"},
    {18, "ITU_R_2100_HLG"},
}};
constexpr std::array<Entry, 4> matrixTable{{
    {1, "ITU_R_709_2"},
    {6, "ITU_R_601_4"},
    {7, "SMPTE_240M_1995"},
    {9, "ITU_R_2020"},
}};
}  // namespace

std::span<const Entry> table(Kind kind) {
    switch (kind) {
    case Kind::primaries: return primariesTable;
    case Kind::transfer: return transferTable;
    case Kind::matrix: return matrixTable;
    }
    // Reached only by a kind outside the three enumerators; the empty span makes both lookups find
    // nothing.
    return {};
}

std::optional<std::string> constant(Kind kind, std::int32_t value) {
    for (const auto& [entryCode, text] : table(kind))
        if (entryCode == value) return std::string(text);
    return std::nullopt;
}

std::optional<std::int32_t> code(Kind kind, std::string_view text) {
    for (const auto& [entryCode, entryText] : table(kind))
        if (entryText == text) return entryCode;
    return std::nullopt;
}

// Any other code comes back unchanged. Transfer 6 has no entry, so constant() finds nothing for
// it; folded to 1 it gives ITU_R_709_2.
std::int32_t folded(Kind kind, std::int32_t value) {
    if (kind == Kind::transfer && value == 15) return 14;
    if (kind == Kind::transfer && value == 6) return 1;
    if (kind == Kind::matrix && value == 5) return 6;
    return value;
}

}  // namespace tarvello::ColorConstants
