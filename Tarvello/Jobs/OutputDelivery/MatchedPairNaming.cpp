/*
 * Works out where a picture-and-sound pair is written and under what name. The plan picks the
 * folder, extension and name scheme and fills a renaming context; the output path then comes from
 * renaming that name, fitting it to the length limit and stepping past existing files. The
 * container format is taken from the pair as given, so a format adjusted for a length resolution
 * has to be put there beforehand.
 */
#include "Tarvello/Jobs/OutputDelivery/MatchedPairNaming.h"

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello::MatchedPairNaming {
namespace fs = std::filesystem;
namespace {

// The version the name carries, as the matching reads names.
std::optional<std::string> nameVersion(const fs::path& file) { return FileProfile(MatchItem{file}).version; }

}  // namespace

std::string versionedPictureName(const fs::path& picture, const std::optional<std::string>& audioVersion) {
    std::string name = OutputPlanner::baseNameAndExtension(picture).first;
    if (!audioVersion || audioVersion->empty()) return name;
    const auto version = nameVersion(picture);
    // Both sides are lowercased, so a picture read as V3 matches audio version v3 and gets no
    // second marker. Otherwise Spot.mov with audio version v3 becomes Spot_v3.
    if (version && unicode::lowercased(*version) == unicode::lowercased(*audioVersion)) return name;
    return name + "_" + *audioVersion;
}

AudioFormatOption effectiveContainerFormat(const fs::path& source, const std::optional<LengthResolution>& resolution,
                                           const std::optional<AudioConversionPlan>& plan,
                                           AudioFormatOption containerFormat) {
    if (!resolution || resolution->kind != LengthResolution::Case::zizurOrer) return containerFormat;
    const std::string extension = unicode::lowercased(OutputPlanner::baseNameAndExtension(source).second);
    const bool pcmFile = extension == "wav" || extension == "aiff" || extension == "aif" || extension == "caf";
    // No conversion plan counts as staying PCM. A .wav without a plan keeps its own format, while
    // a .wav with a non-PCM codec, or an .mp3 with any plan or none, goes to AAC in MP4.
    const bool staysPCM = !plan || plan->codec.kind == AudioConversionPlan::Codec::Kind::pcm;
    return pcmFile && staysPCM ? AudioFormatOption::keepOriginal : AudioFormatOption::keepOriginalAACMP4;
}

Planned plan(const Pair& pair) {
    Planned planned;
    planned.folder = pair.outputFolder ? *pair.outputFolder : OutputPlanner::destinationFolder(pair.source);
    // The video plan decides the extension first. H.264 gives none here, so it falls through to
    // the choice by picture, sound and container format.
    const auto converted = OutputPlanner::videoFileExtension(pair.videoPlan);
    planned.fileExtension =
        converted ? *converted : OutputPlanner::videoContainerExtension(pair.picture, pair.source, pair.containerFormat);

    const std::string pictureName = OutputPlanner::baseNameAndExtension(pair.picture).first;
    const std::string audioName = OutputPlanner::baseNameAndExtension(pair.source).first;
    planned.technical = OutputPlanner::channelLayoutToken(pair.source);
    const auto& options = pair.nameOptions;
    if (pair.namesAfterPictureAndAudio)
        planned.name = OutputPlanner::composeName(pictureName, audioName, planned.technical, planned.fileExtension, options);
    else if (pair.usesVersionName)
        planned.name = options.decorate(versionedPictureName(pair.picture, pair.audioVersion), planned.technical,
                                        planned.fileExtension);
    else
        planned.name = options.decorate(audioName, planned.technical, planned.fileExtension);

    // The planner's context carries the shared renaming values (date, frame
    // rate, time display, region, clock); a pair names picture and audio.
    NameShiftContext& context = planned.context;
    // The planner's call serves only for its context; its name is dropped, because it knows the
    // sound alone.
    context = OutputPlanner::plan(pair.source, planned.folder, options).context;
    context.video = pictureName;
    context.audio = audioName;
    context.loudness = pair.plan && pair.plan->loudness ? std::optional(pair.plan->loudness->suffixToken) : std::nullopt;
    context.fileExtension = planned.fileExtension;
    // The sequence comes later from the pair's index. With both source audio and media facts
    // empty, applyNameShift has nothing to probe for a pair.
    context.sequence.reset();
    context.sourceAudio.reset();
    context.media.reset();
    return planned;
}

fs::path outputURL(const Pair& pair) {
    const Planned planned = plan(pair);
    // Renaming comes before fitting, so that the length limit and the search for a free name apply
    // to the final text.
    const std::string renamed = OutputPlanner::applyNameShift(planned.name, planned.context, pair.index, pair.nameOptions);
    return OutputPlanner::outputURL(planned.folder, renamed, planned.fileExtension,
                                    pair.nameOptions.technical ? planned.technical : std::string());
}

}  // namespace tarvello::MatchedPairNaming
