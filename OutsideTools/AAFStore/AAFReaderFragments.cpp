// The pieces a digital audio workstation renders into its compositions: the
// frame-long fragments of sample-accurate edits and its fades as clips of
// their own, merged back into the clips they belong to where those have the
// media for it.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string_view>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {
namespace {

using Object = AAFObjectStore::Object;
namespace Class = AAFModel::Class;
namespace Pid = AAFModel::Pid;

// The names the workstation gives the pieces in the languages of its interface
// (English, German, Japanese, Spanish, French, Korean, Simplified and Traditional Chinese).
constexpr std::array<std::string_view, 8> workstationFragmentNames = {
    "Sample accurate edit", "Samplegenaue Bearbeitung",          "サンプル精度編集",    "Edición con precisión de muestra",
    "Modification à l'échantillon près", "샘플 단위 정밀 편집", "精确采样编辑", "精確取樣編輯"};
constexpr std::array<std::string_view, 6> workstationFadeNames = {"Fade ", "Fundido ", "Fondu ", "페이드", "淡变 ", "淡變 "};

std::string_view withoutTrailingSpace(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

template <std::size_t N>
bool namedAsRendered(const std::optional<std::string>& name, const std::array<std::string_view, N>& names) {
    if (!name) return false;
    const std::string_view own = withoutTrailingSpace(*name);
    return std::any_of(names.begin(), names.end(), [&](std::string_view known) { return withoutTrailingSpace(known) == own; });
}

std::optional<AAFRational> fragmentSlotRate(const std::optional<std::pair<std::int32_t, std::int32_t>>& value) {
    if (!value || value->first <= 0 || value->second <= 0) return std::nullopt;
    return AAFRational(value->first, value->second);
}

}  // namespace

bool AAFCompositionReader::fromWorkstation() const {
    auto header = store_.header();
    if (!header) return false;
    for (Object identification : store_.strongReferences(*header, Pid::headerIdentifications)) {
        const std::string company = store_.string(identification, Pid::identificationCompanyName).value_or("");
        std::string product = unicode::lowercased(store_.string(identification, Pid::identificationProductName).value_or(""));
        std::erase(product, ' ');
        if (product == "protools" || company.starts_with("Digidesign")) return true;
    }
    return false;
}

AAFCompositionReader::MediaSpan AAFCompositionReader::mediaSpan(std::int64_t clipStart, Object fileMob, Object fileSlot,
                                                                const AAFRational& offset,
                                                                const AAFRational& sampleRate) {
    MediaSpan span;
    span.clipStart = clipStart;
    if (auto descriptor = store_.strongReference(fileMob, Pid::sourceMobDescriptor)) {
        // The length counts samples at the descriptor's own rate.
        const auto length = store_.integer(*descriptor, Pid::fileLength);
        const auto rate = fragmentSlotRate(store_.rational(*descriptor, Pid::fileSampleRate));
        if (length && *length >= 0 && *length <= AAFModel::componentLengthLimit)
            span.samples = rate ? (AAFRational(*length) / *rate * sampleRate).roundedInt64() : *length;
    }
    // The file's track plays the recording it came from; for what the
    // workstation renders, that is the session at the place it was rendered from.
    auto segment = store_.strongReference(fileSlot, Pid::slotSegment);
    if (segment && knownClass(*segment) == Class::sequence) {
        const auto components = store_.strongReferences(*segment, Pid::sequenceComponents);
        segment = components.size() == 1 ? std::optional<Object>(components.front()) : std::nullopt;
    }
    const auto rate = fragmentSlotRate(store_.rational(fileSlot, Pid::timelineSlotEditRate));
    if (segment && rate && knownClass(*segment) == Class::sourceClip) {
        const auto start = store_.integer(*segment, Pid::startTime);
        const auto source = store_.mobID(*segment, Pid::sourceID);
        if (start && source && *source != AAFMobID{} && *start >= 0 && *start <= AAFModel::componentLengthLimit)
            span.renderedAt = offset + AAFRational(*start) / *rate;
    }
    return span;
}

void AAFCompositionReader::renderedPieces(std::vector<Placed>& placed, const AAFRational& rate, bool fragments,
                                          bool fades) {
    // The channels of one multichannel clip move together.
    struct Item {
        std::vector<Placed> channels;
        enum class Kind { clip, fragment, fade } kind = Kind::clip;
        std::int64_t start() const { return channels.front().startUnits; }
        std::int64_t end() const { return channels.front().startUnits + channels.front().lengthUnits; }
        std::int64_t length() const { return channels.front().lengthUnits; }
        std::string name() const { return channels.front().event.clipName.value_or(""); }
    };
    std::vector<Item> items;
    for (auto& p : placed) {
        const bool sameGroup = !items.empty() && p.event.nativeChannelGroup &&
                               items.back().channels.front().event.nativeChannelGroup &&
                               items.back().channels.front().event.nativeChannelGroup->id == p.event.nativeChannelGroup->id;
        if (!sameGroup) items.emplace_back();
        items.back().channels.push_back(std::move(p));
    }
    std::map<std::string, AAFRational> rates;
    for (const auto& essence : timeline_.essences) rates.emplace(essence.id, essence.sampleRate);
    auto sampleRate = [&](const Placed& p) {
        const auto found = rates.find(p.event.essenceID);
        return found == rates.end() ? AAFRational(1) : found->second;
    };
    auto samplesOf = [&](const Placed& p, std::int64_t units) { return AAFRational(units) / rate * sampleRate(p); };

    // What the workstation renders is its own media, taken from the session at
    // the very place the clip sits (counted from the session's start or from its
    // timecode start), `lead` units into media of `frames` units and one sample;
    // clips sit at unrelated places of their recordings. The names confirm it
    // where the file does not say it came from the workstation.
    const bool workstation = fromWorkstation();
    const AAFRational timecodeStart =
        AAFRational(timeline_.clock.timelineZero.absoluteFrameNumber()) / timeline_.clock.timecodeRate.exactRate;
    const double halfUnit = (AAFRational(1) / rate).doubleValue() / 2;
    auto shaped = [&](const Placed& p, std::int64_t lead, std::int64_t frames) {
        if (!p.media || p.media->clipStart != lead || !p.media->samples) return false;
        return std::abs(static_cast<double>(*p.media->samples) - 1 - samplesOf(p, frames).doubleValue()) < 1;
    };
    auto renderedHere = [&](const Placed& p) {
        if (!p.media || !p.media->renderedAt) return false;
        const AAFRational place = AAFRational(p.startUnits) / rate;
        return std::abs((*p.media->renderedAt - place).doubleValue()) < halfUnit ||
               std::abs((*p.media->renderedAt - place - timecodeStart).doubleValue()) < halfUnit;
    };
    auto rendered = [&](const Placed& p, std::int64_t lead, std::int64_t frames) {
        return shaped(p, lead, frames) && renderedHere(p);
    };
    for (auto& item : items) {
        auto all = [&](auto&& test) { return std::all_of(item.channels.begin(), item.channels.end(), test); };
        // A fragment moved with its edit after it was rendered no longer sits where it
        // was rendered; the workstation's name for it, in a file the workstation wrote, says it still is one.
        const bool fragment = item.length() == 1 && all([&](const Placed& p) {
            const bool named = namedAsRendered(p.event.clipName, workstationFragmentNames);
            return shaped(p, 0, 1) && (renderedHere(p) ? workstation || named : workstation && named);
        });
        const bool fade = !fragment && all([&](const Placed& p) {
            return rendered(p, 1, p.lengthUnits + 2) && (workstation || namedAsRendered(p.event.clipName, workstationFadeNames));
        });
        if (fragment) item.kind = Item::Kind::fragment;
        else if (fade) item.kind = Item::Kind::fade;
    }

    auto joins = [](const Item& a, const Item& b) { return a.end() == b.start() && a.channels.size() == b.channels.size(); };
    // The clip that the pieces from `i` on reach, earlier or later, through pieces that join.
    auto clipBeside = [&](std::size_t i, bool earlier) -> const Item* {
        for (std::size_t at = i; earlier ? at > 0 : at + 1 < items.size(); at = earlier ? at - 1 : at + 1) {
            const Item& next = items[earlier ? at - 1 : at + 1];
            if (!(earlier ? joins(next, items[at]) : joins(items[at], next))) return nullptr;
            if (next.kind == Item::Kind::clip) return &next;
        }
        return nullptr;
    };
    // The workstation renders a piece in the channel order of the clip it comes
    // from and names none of them: the channels are that clip's, the one it
    // follows, else the one it leads into. Alone, it keeps the order its writer lays.
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& piece = items[i];
        if (piece.kind == Item::Kind::clip || piece.channels.size() < 2) continue;
        std::vector<const Placed*> channels;
        for (const Placed& p : piece.channels) channels.push_back(&p);
        if (namedRoles(channels)) continue;
        const Item* clip = clipBeside(i, true);
        if (!clip) clip = clipBeside(i, false);
        if (!clip) continue;
        for (std::size_t c = 0; c < piece.channels.size(); ++c)
            piece.channels[c].event.channelRole = clip->channels[c].event.channelRole;
    }
    auto layBack = [&] {
        placed.clear();
        for (auto& item : items)
            for (auto& p : item.channels) placed.push_back(std::move(p));
    };
    if (!fragments && !fades) return layBack();

    // Whether every channel has `units` more of its media before its start or after its end.
    auto hasHandle = [&](const Item& item, std::int64_t units, bool atStart) {
        return std::all_of(item.channels.begin(), item.channels.end(), [&](const Placed& p) {
            if (atStart) return samplesOf(p, units).roundedInt64() <= p.event.sourceStartSample;
            if (!p.media || !p.media->samples) return false;
            return p.event.sourceStartSample + samplesOf(p, p.lengthUnits + units).roundedInt64() <= *p.media->samples;
        });
    };
    // Grows `item` by `units` at its start (earlier, and as much earlier in its media) or at its end.
    auto grow = [&](Item& item, std::int64_t units, bool atStart) {
        for (auto& p : item.channels) {
            if (atStart) {
                p.startUnits -= units;
                p.event.sourceStartSample -= samplesOf(p, units).roundedInt64();
            }
            // A clip's automation counts in fractions of the clip: it keeps its
            // place in the sound, and the added part holds the edge value.
            for (auto* envelope : {&p.event.clipGainAutomation, &p.event.clipPanAutomation})
                if (*envelope)
                    for (auto& point : (*envelope)->points)
                        point.timelineOffset = (point.timelineOffset * AAFRational(p.lengthUnits) +
                                                AAFRational(atStart ? units : 0)) /
                                               AAFRational(p.lengthUnits + units);
            p.lengthUnits += units;
            p.event.timelineStart = AAFRational(p.startUnits) / rate;
            p.event.duration = AAFRational(p.lengthUnits) / rate;
        }
    };
    auto neighbour = [&](std::size_t i, bool earlier) -> Item* {
        if (earlier) return i > 0 && joins(items[i - 1], items[i]) ? &items[i - 1] : nullptr;
        return i + 1 < items.size() && joins(items[i], items[i + 1]) ? &items[i + 1] : nullptr;
    };
    auto where = [&](const Item& item) {
        return timeline_.clock.address(AAFRational(item.start()) / rate).description();
    };
    auto absorb = [&](Item::Kind kind, auto&& merge) {
        for (std::size_t i = 0; i < items.size();) {
            if (items[i].kind == kind && merge(items[i], neighbour(i, true), neighbour(i, false)))
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            else ++i;
        }
    };
    // A fragment belongs to what it follows (a clip or a rendered fade), else
    // to what it leads into, where that has the media; else it stays.
    absorb(Item::Kind::fragment, [&](Item& fragment, Item* before, Item* after) {
        const std::int64_t units = fragment.length();
        if (before && before->kind != Item::Kind::fragment && hasHandle(*before, units, false)) grow(*before, units, false);
        else if (after && after->kind != Item::Kind::fragment && hasHandle(*after, units, true)) grow(*after, units, true);
        else {
            unsupported("edit-fragment",
                        "the edit fragment at " + where(fragment) +
                            " stays a clip of its own: the clips beside it have no media there",
                        fragment.channels.front().event.trackID, false);
            return false;
        }
        return true;
    });
    if (fades) {
        // A rendered fade before a clip is its fade-in, after one its fade-out,
        // between two a cross-fade over which they overlap.
        absorb(Item::Kind::fade, [&](Item& fade, Item* before, Item* after) {
            const std::int64_t units = fade.length();
            // Beside another piece that stays, what else the fade holds is unknown.
            if ((before && before->kind != Item::Kind::clip) || (after && after->kind != Item::Kind::clip)) {
                unsupported("rendered-fade",
                            "the rendered fade at " + where(fade) +
                                " stays a clip of its own: it touches another rendered piece that stays",
                            fade.channels.front().event.trackID, false);
                return false;
            }
            std::string lacking;
            if (before && !hasHandle(*before, units, false)) lacking = "\"" + before->name() + "\" has no media after its end";
            if (after && !hasHandle(*after, units, true))
                lacking += (lacking.empty() ? "\"" : " and \"") + after->name() + "\" has no media before its start";
            if ((!before && !after) || !lacking.empty()) {
                unsupported("rendered-fade",
                            std::string(before && after ? "the rendered cross-fade" : "the rendered fade") + " at " +
                                where(fade) + " stays a clip of its own: " + (lacking.empty() ? "it joins no clip" : lacking),
                            fade.channels.front().event.trackID, false);
                return false;
            }
            const AAFRational duration = AAFRational(units) / rate;
            if (before) {
                grow(*before, units, false);
                for (auto& p : before->channels) p.event.fadeOut = AAFFade{AAFFade::Direction::fadeOut, duration, {}, {}, {}};
            }
            if (after) {
                grow(*after, units, true);
                for (auto& p : after->channels) p.event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, duration, {}, {}, {}};
            }
            return true;
        });
    }
    layBack();
}

}  // namespace tarvello
