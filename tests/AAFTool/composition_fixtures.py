# Writes, with pyaaf2 (an AAF library independent of ours), the small files
# the composition tests read: which composition a file holds, a master clip
# exported on its own, markers with names and colours, high-rate drop-frame
# timecode and a panner's extra parameters.
# Usage: composition_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import json
import struct
import sys
import wave

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
import fixture_parts  # noqa: E402

out = sys.argv[2]


def write_wave(path, frames, rate=48000, channels=1):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(frames * channels)))


def master_clip(f, name, wav, edit_rate=25, tape=None):
    master = f.create.MasterMob(name)
    f.content.mobs.append(master)
    master.import_audio_essence(wav, edit_rate, tape=tape)
    return master


def sound_track(f, comp, slot_id, edit_rate, components):
    return fixture_parts.sound_track(f, comp, slot_id, components, edit_rate)


def timecode_track(f, comp, edit_rate, fps, start, drop=False):
    slot = comp.create_timeline_slot(edit_rate, 100)
    tc = f.create.Timecode(fps, drop=drop, length=100000)
    tc.start = start
    slot.segment = tc
    return slot


def markers_track(f, mob, edit_rate, markers, classname="DescriptiveMarker"):
    slot = f.create.EventMobSlot()
    slot["SlotID"].value = 1000
    slot["EditRate"].value = edit_rate
    sequence = f.create.Sequence(media_kind="DescriptiveMetadata")
    for position, comment, user, colour in markers:
        marker = getattr(f.create, classname)()
        marker["DataDefinition"].value = f.dictionary.lookup_datadef("DescriptiveMetadata")
        marker["Position"].value = position
        marker["Length"].value = 1
        marker["Comment"].value = comment
        if user is not None:
            marker["CommentMarkerUser"].value = user
        if colour is not None:
            marker["CommentMarkerColor"].value = {"red": colour[0], "green": colour[1], "blue": colour[2]}
        sequence.components.append(marker)
    slot.segment = sequence
    mob.slots.append(slot)


def clip_of(master, length, start=0):
    return master.create_source_clip(1, start=start, length=length)


wav = out + "/tone.wav"
write_wave(wav, 48000)

# A lower-level composition no other plays comes first (the old rule read it),
# then a top-level composition whose clip plays a master clip that is not in
# the file, then the one whose clip resolves.
with aaf2.open(out + "/choice.aaf", "w") as f:
    lower = f.create.CompositionMob("Motion effect")
    lower.usage = "Usage_LowerLevel"
    offline = f.create.CompositionMob("Offline cut")
    offline.usage = "Usage_TopLevel"
    final = f.create.CompositionMob("Final cut")
    final.usage = "Usage_TopLevel"
    for mob in (lower, offline, final):
        f.content.mobs.append(mob)
    master = master_clip(f, "Line 12", wav)
    sound_track(f, lower, 1, 25, [f.create.Filler("sound", 25)])
    missing = f.create.SourceClip(media_kind="sound", length=25)
    missing["SourceID"].value = aaf2.mobid.MobID.new()
    missing["SourceMobSlotID"].value = 1
    missing["StartTime"].value = 0
    sound_track(f, offline, 1, 25, [missing])
    sound_track(f, final, 1, 25, [f.create.Filler("sound", 5), clip_of(master, 20)])
    timecode_track(f, final, 25, 25, 25 * 3600)
    markers_track(f, final, 25, [(10, "door", "Door", (65535, 0, 0))])

# Two top-level compositions that both resolve: the one with more sound clips.
with aaf2.open(out + "/two-cuts.aaf", "w") as f:
    short = f.create.CompositionMob("Short cut")
    short.usage = "Usage_TopLevel"
    long = f.create.CompositionMob("Long cut")
    long.usage = "Usage_TopLevel"
    f.content.mobs.append(short)
    f.content.mobs.append(long)
    master = master_clip(f, "Line 12", wav)
    sound_track(f, short, 1, 25, [clip_of(master, 10)])
    sound_track(f, long, 1, 25, [clip_of(master, 10), clip_of(master, 10, 10)])

# A master clip exported on its own: embedded PCM behind a tape whose
# timecode starts at 10:00:00:00, the clip 2 s into it, and markers.
with aaf2.open(out + "/master-only.aaf", "w") as f:
    tape_mob = f.create.SourceMob()
    f.content.mobs.append(tape_mob)
    tape_mob.create_tape_slots("Roll 7", 25, 25, media_kind="sound")
    tape_mob.slots[1].segment.start = 10 * 3600 * 25
    tape = tape_mob.create_source_clip(1, start=50, length=25, media_kind="sound")
    master = master_clip(f, "Take 3", wav, tape=tape)
    markers_track(f, master, 25, [(5, "breath", "Breath", (0, 65535, 0)), (15, "plane", None, None)])

# Timecode at 119.88 frames drop-frame, starting at 01:00:00;00.
with aaf2.open(out + "/hfr-drop.aaf", "w") as f:
    comp = f.create.CompositionMob("High rate")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    master = master_clip(f, "Line 12", wav, edit_rate=aaf2.rational.AAFRational("120000/1001"))
    rate = aaf2.rational.AAFRational("120000/1001")
    sound_track(f, comp, 1, rate, [clip_of(master, 120)])
    timecode_track(f, comp, rate, 120, 120 * 3600 - 8 * 54, drop=True)

# Our own export's form: descriptive markers with names and colours, and the
# same names and colours again among the composition's private values.
with aaf2.open(out + "/export-markers.aaf", "w") as f:
    comp = f.create.CompositionMob("Export")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    master = master_clip(f, "Line 12", wav)
    sound_track(f, comp, 1, 25, [clip_of(master, 20)])
    markers_track(f, comp, 25, [(4, "a", "Alpha", (1, 2, 3)), (8, "b", "Beta", (4, 5, 6))])
    comp.comments["TarvelloExportMarkers"] = json.dumps(
        [{"name": "Alpha", "color": [1, 2, 3]}, {"name": "Beta", "color": [4, 5, 6]}])

# A pan with the parameter a picture editor writes beside it, at rest on the
# first clip and away from it on the second.
with aaf2.open(out + "/panner.aaf", "w") as f:
    comp = f.create.CompositionMob("Panned")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    master = master_clip(f, "Line 12", wav)
    pan = f.create.OperationDef("9d2ea893-0968-11d3-8a38-0050040ef7d2", "Mono Audio Pan", "")
    pan.media_kind = "sound"
    pan.number_inputs = 1
    f.dictionary.register_def(pan)
    position = f.create.ParameterDef("e4962322-2267-11d3-8a4c-0050040ef7d2", "Pan", "", "Rational")
    trim = f.create.ParameterDef("922d458d-8f22-11d4-a03c-0004ac969f50", "PanVol_IsTrimGainEffect", "", "aafInt32")
    for definition in (position, trim):
        f.dictionary.register_def(definition)

    def panned(value, start):
        group = f.create.OperationGroup(pan, 10, media_kind="sound")
        group.segments.append(clip_of(master, 10, start))
        group.parameters.append(f.create.ConstantValue(position, aaf2.rational.AAFRational("1/2")))
        group.parameters.append(f.create.ConstantValue(trim, value))
        return group

    sound_track(f, comp, 1, 25, [panned(0, 0), panned(1, 10)])

# A clip whose master clip stands on the file the editor was given but never
# imported (a source with only an import descriptor), and one whose master
# clip reaches its media through a pulldown.
with aaf2.open(out + "/never_imported.aaf", "w") as f:
    comp = f.create.CompositionMob("Unimported")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    source = f.create.SourceMob("Interview")
    source.descriptor = f.create.ImportDescriptor()
    locator = f.create.NetworkLocator()
    locator["URLString"].value = "file:///Volumes/Field/interview.wav"
    source.descriptor["Locator"].append(locator)
    source.create_empty_sequence_slot(25, media_kind="sound").segment.components.append(
        f.create.SourceClip(length=50, media_kind="sound"))
    f.content.mobs.append(source)
    master = f.create.MasterMob("Interview")
    f.content.mobs.append(master)
    master.slots.append(f.create.TimelineMobSlot(1, edit_rate=25))
    master.slots[0].segment = source.create_source_clip(1, length=50)
    sound_track(f, comp, 1, 25, [clip_of(master, 10)])

with aaf2.open(out + "/pulldown.aaf", "w") as f:
    comp = f.create.CompositionMob("Pulled down")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    inner = master_clip(f, "Line 3", wav)
    master = f.create.MasterMob("Line 3 at video rate")
    f.content.mobs.append(master)
    pulldown = f.create.Pulldown(media_kind="sound")
    pulldown["InputSegment"].value = clip_of(inner, 50)
    pulldown["PulldownKind"].value = "TwoThreePD"
    pulldown["PulldownDirection"].value = "TapeToFilmSpeed"
    pulldown["PhaseFrame"].value = 0
    pulldown["Length"].value = 50
    master.slots.append(f.create.TimelineMobSlot(1, edit_rate=25))
    master.slots[0].segment = pulldown
    sound_track(f, comp, 1, 25, [clip_of(master, 10)])

# Curves whose interpolation the reader does not evaluate: a gain curve of the
# model's B-spline interpolation, a pan curve of a definition of the file's
# own, and a dissolve whose level curve is a B-spline.
with aaf2.open(out + "/curves.aaf", "w") as f:
    comp = f.create.CompositionMob("Curved")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    master = master_clip(f, "Line 7", wav)
    operations = {}
    for auid, name in (("9d2ea894-0968-11d3-8a38-0050040ef7d2", "Mono Audio Gain"),
                       ("9d2ea893-0968-11d3-8a38-0050040ef7d2", "Mono Audio Pan"),
                       ("0c3bea41-fc05-11d2-8a29-0050040ef7d2", "Mono Audio Dissolve")):
        operations[name] = f.create.OperationDef(auid, name, "")
        operations[name].media_kind = "sound"
        operations[name].number_inputs = 1
        f.dictionary.register_def(operations[name])
    amplitude = f.create.ParameterDef("e4962321-2267-11d3-8a4c-0050040ef7d2", "Amplitude", "", "Rational")
    pan = f.create.ParameterDef("e4962322-2267-11d3-8a4c-0050040ef7d2", "Pan", "", "Rational")
    level = f.create.ParameterDef("e4962320-2267-11d3-8a4c-0050040ef7d2", "Level", "", "Rational")
    for definition in (amplitude, pan, level):
        f.dictionary.register_def(definition)
    bspline = f.create.InterpolationDef("5b6c85a6-0ede-11d3-80a9-006008143e6f", "BSpline", "")
    f.dictionary.register_def(bspline)
    own = f.create.InterpolationDef("aaaaaaaa-0000-0000-0000-0000000000c1", "Studio ease", "")
    f.dictionary.register_def(own)

    def curve(definition, interpolation, values):
        varying = f.create.VaryingValue(definition)
        varying.interpolationdef = interpolation
        for time, value in values:
            varying.add_keyframe(aaf2.rational.AAFRational(time), aaf2.rational.AAFRational(value))
        return varying

    def effect(name, parameter, start):
        group = f.create.OperationGroup(operations[name], 10, media_kind="sound")
        group.segments.append(clip_of(master, 10, start))
        group.parameters.append(parameter)
        return group

    transition = f.create.Transition(media_kind="sound", length=4)
    transition["OperationGroup"].value = f.create.OperationGroup(operations["Mono Audio Dissolve"], 4, media_kind="sound")
    transition["OperationGroup"].value.parameters.append(curve(level, bspline, [("0", "0"), ("1/2", "1/4"), ("1", "1")]))
    transition.cutpoint = 2
    sound_track(f, comp, 1, 25, [
        effect("Mono Audio Gain", curve(amplitude, bspline, [("0", "1/4"), ("1/2", "1"), ("1", "1/4")]), 0),
        effect("Mono Audio Pan", curve(pan, own, [("0", "0"), ("1", "1")]), 10),
        transition,
        clip_of(master, 10, 20),
    ])

# Gain and pan curves of the interpolations the model names without defining their
# shape (Log, Power): gain lines rising from a quarter to full, pans from left to
# right and back.
with aaf2.open(out + "/named-curves.aaf", "w") as f:
    comp = f.create.CompositionMob("Named")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    master = master_clip(f, "Line 8", wav)
    gain = f.create.OperationDef("9d2ea894-0968-11d3-8a38-0050040ef7d2", "Mono Audio Gain", "")
    panning = f.create.OperationDef("9d2ea893-0968-11d3-8a38-0050040ef7d2", "Mono Audio Pan", "")
    for operation in (gain, panning):
        operation.media_kind = "sound"
        operation.number_inputs = 1
        f.dictionary.register_def(operation)
    amplitude = f.create.ParameterDef("e4962321-2267-11d3-8a4c-0050040ef7d2", "Amplitude", "", "Rational")
    pan = f.create.ParameterDef("e4962322-2267-11d3-8a4c-0050040ef7d2", "Pan", "", "Rational")
    log = f.create.InterpolationDef("15829ec3-1f24-458a-960d-c65bb23c2aa1", "LogInterp", "")
    power = f.create.InterpolationDef("c09153f7-bd18-4e5a-ad09-cbdd654fa001", "PowerInterp", "")
    for definition in (amplitude, pan, log, power):
        f.dictionary.register_def(definition)

    def shaped(operation, parameter, interpolation, values, start):
        varying = f.create.VaryingValue(parameter)
        varying.interpolationdef = interpolation
        for time, value in values:
            varying.add_keyframe(aaf2.rational.AAFRational(time), aaf2.rational.AAFRational(value))
        group = f.create.OperationGroup(operation, 10, media_kind="sound")
        group.segments.append(clip_of(master, 10, start))
        group.parameters.append(varying)
        return group

    rising, right, left = [("0", "1/4"), ("1", "1")], [("0", "0"), ("1", "1")], [("0", "1"), ("1", "0")]
    through_silence = [("0", "1"), ("1/2", "0"), ("1", "1")]
    sound_track(f, comp, 1, 25, [shaped(gain, amplitude, log, rising, 0), shaped(gain, amplitude, power, rising, 10),
                                 shaped(panning, pan, power, right, 20), shaped(panning, pan, power, left, 30),
                                 shaped(panning, pan, log, right, 40), shaped(gain, amplitude, log, through_silence, 0)])
    # A Log gain line inside a nest that dissolves out of it: read by each part the
    # dissolve cuts the clip of the nest into, said once.
    nest = f.create.CompositionMob("Dissolving")
    nest.usage = "Usage_LowerLevel"
    f.content.mobs.append(nest)
    dissolve = f.create.OperationDef("0c3bea41-fc05-11d2-8a29-0050040ef7d2", "Mono Audio Dissolve", "")
    dissolve.media_kind = "sound"
    dissolve.number_inputs = 2
    f.dictionary.register_def(dissolve)
    transition = f.create.Transition(media_kind="sound", length=4)
    transition["OperationGroup"].value = f.create.OperationGroup(dissolve, 4, media_kind="sound")
    transition.cutpoint = 2
    sound_track(f, nest, 1, 25, [shaped(gain, amplitude, log, rising, 0), transition, clip_of(master, 10, 10)])
    sound_track(f, comp, 2, 25, [nest.create_source_clip(slot_id=1, start=0, length=16)])

print("ok")
