/*
 * Works out what the workspace's items would be written as: folder, name and extension before any
 * batch renaming, plus the names already present in the folders involved. The items are planned in
 * order into two lists that share an index, and the folders are read afterwards. That reading also
 * records which folders are case-sensitive, which later name keys depend on. A stop ends either
 * stage and returns what has been gathered.
 */
#include "Tarvello/App/State/NameShiftPreview.h"


#include "Platform/Files/FileOps.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Export/PlanResolution.h"
#include "Tarvello/NameShift/NameShiftRenamePlan.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"

namespace fs = std::filesystem;

namespace tarvello {
namespace {

std::string baseNameOf(const fs::path& url) { return OutputPlanner::baseNameAndExtension(url).first; }

// The picture's name, with the audio's version when the picture does not carry it already.
std::string versionBaseName(const NameShiftPreviewSources::Replace& item) {
    std::string base = baseNameOf(item.video);
    if (!item.audioVersion || item.audioVersion->empty()) return base;
    MatchItem picture;
    picture.url = item.video;
    const auto version = FileProfile(picture).version;
    // Compared in lower case: with the audio version "v2", a picture whose version is read as "V2"
    // keeps its name, while "Spot" without a version becomes "Spot_v2".
    if (!version || unicode::lowercased(*version) != unicode::lowercased(*item.audioVersion)) base += "_" + *item.audioVersion;
    return base;
}

// A laid-in audio supplies both base names; an export has no picture, so `video` stays unset. The
// date is only a starting value, as the preview rows put their own in its place.
NameShiftContext previewContext(const NameShiftPreviewSources::Item& item, const std::string& extension) {
    NameShiftContext context;
    context.date = std::chrono::system_clock::now();
    if (const auto* replace = std::get_if<NameShiftPreviewSources::Replace>(&item)) {
        context.video = baseNameOf(replace->video);
        context.audio = baseNameOf(replace->audio);
        context.loudness = replace->loudness;
    } else {
        const auto& exported = std::get<NameShiftPreviewSources::Export>(item);
        context.audio = baseNameOf(exported.audio);
        if (exported.plan.loudness) context.loudness = exported.plan.loudness->suffixToken;
        // The delivery names an audio output with its source's length and
        // channels, so the preview offers and shows them too.
        context.sourceAudio = exported.audio;
    }
    context.fileExtension = extension;
    context.fillDisplaySettings();
    return context;
}

// Tells which codecs get their bitrate worked out against the source before the name is built.
bool isLossyAdaptable(const AudioConversionPlan& plan) {
    using Kind = AudioConversionPlan::Codec::Kind;
    return plan.codec.kind == Kind::mp3 || plan.codec.kind == Kind::oggVorbis || plan.codec.kind == Kind::opus;
}

}  // namespace

// A folder missing from the recorded set is treated as case-insensitive, so keys are reliable only
// for folders that plan() has surveyed.
std::string NameShiftPreviewPlan::nameKey(std::string_view name, const fs::path& folder) const {
    return NameShiftRenamer::nameKey(name, folder, caseSensitiveFolders);
}

// The options are taken by value, so dropping the rename rules below does not reach the caller's
// copy.
NameShiftPreviewPlan NameShiftPreviewSources::plan(OutputPlanner::NameOptions options, std::stop_token stop) const {
    options.nameShift.reset();  // the rows apply the rules being edited
    NameShiftPreviewPlan result;
    // Equality of plans includes this id, so two runs over the same items do not compare equal.
    result.id = makeUUIDString();
    for (const Item& item : items) {
        // Both lists are extended together at the end of a round, so they still match in length
        // when a stop returns here.
        if (stop.stop_requested()) return result;
        OutputPlanner::PlannedOutput output;
        // Stays empty for audio laid into a picture and for exports whose audio lies in the work
        // folder; such outputs get no source notes.
        std::optional<NameShiftPreviewPlan::Source> source;
        if (const auto* exported = std::get_if<Export>(&item)) {
            if (!isInAudioListWorkFolder(exported->audio))
                source = NameShiftPreviewPlan::Source{exported->audio, std::nullopt, exported->stackAdditionals.has_value()};
            // A copy, because the bitrate and the suffix parts are changed for naming only.
            AudioConversionPlan plan = exported->plan;
            if (isLossyAdaptable(plan)) {
                try {
                    plan = AudioExporter::planWithEffectiveBitrate(plan, exported->audio, exported->stackAdditionals, stop);
                } catch (const std::exception&) {
                    // Named with the plan as the user set it.
                }
            }
            // Has to happen before fileNameSuffix() is called below, or the name would lack this
            // part.
            if (exported->stackAdditionals) plan.suffixParts.push_back("Stack-Sum");
            output.folder = folder ? *folder : OutputPlanner::destinationFolder(exported->audio);
            const std::string technical = OutputPlanner::channelLayoutToken(exported->audio) + plan.fileNameSuffix();
            output.name = options.decorate(baseNameOf(exported->audio), technical, plan.fileExtension);
            output.fileExtension = plan.fileExtension;
            // An export runs the insert chain and keeps its tail; a stack's sum keeps none.
            output.keepsInsertsTail = !exported->stackAdditionals;
        } else {
            const auto& replace = std::get<Replace>(item);
            // Without a custom folder the destination follows the audio file, not the picture.
            output.folder = folder ? *folder : OutputPlanner::destinationFolder(replace.audio);
            std::string technical = OutputPlanner::channelLayoutToken(replace.audio);
            if (replace.stackSum) technical += "_Stack-Sum";
            // The argument of value_or is evaluated even when the video plan supplies an
            // extension, so the container lookup runs in both cases.
            output.fileExtension = OutputPlanner::videoFileExtension(replace.videoPlan)
                                       .value_or(OutputPlanner::videoContainerExtension(replace.video, replace.audio,
                                                                                        replace.format));
            // One-to-many wins over the version setting. There the name is composed from picture
            // and audio, since the audio's name alone would be the same for each picture.
            if (replace.oneToMany)
                output.name = OutputPlanner::composeName(baseNameOf(replace.video), baseNameOf(replace.audio), technical,
                                                         output.fileExtension, options);
            else if (replace.versionAutomation)
                output.name = options.decorate(versionBaseName(replace), technical, output.fileExtension);
            else
                output.name = options.decorate(baseNameOf(replace.audio), technical, output.fileExtension);
        }
        // Comes after both branches because the context carries the final extension.
        output.context = previewContext(item, output.fileExtension);
        result.outputs.push_back(std::move(output));
        result.sources.push_back(std::move(source));
    }

    // Reads each folder's names as keys and returns false on a stop. Case sensitivity has to be
    // recorded first: nameKeysIn receives that set, and its keys must be formed like those of
    // nameKey() for a lookup to match.
    auto survey = [&](const std::set<fs::path>& folders, std::map<fs::path, std::set<std::string>>& into) {
        for (const fs::path& folder : folders) {
            if (stop.stop_requested()) return false;
            if (NameShiftRenamer::folderIsCaseSensitive(folder)) result.caseSensitiveFolders.insert(folder);
            into[folder] = NameShiftRenamer::nameKeysIn(folder, result.caseSensitiveFolders);
        }
        return true;
    };
    // Sets, so that a folder shared by several outputs is read once per survey.
    std::set<fs::path> outputFolders, sourceFolders;
    for (const auto& output : result.outputs) outputFolders.insert(output.folder);
    for (const auto& source : result.sources)
        if (source) sourceFolders.insert(source->url.parent_path());
    // A stop during the output folders skips the source folders too. A folder serving as both is
    // entered in both maps.
    if (survey(outputFolders, result.existing)) survey(sourceFolders, result.existingInSourceFolders);
    return result;
}

}  // namespace tarvello
