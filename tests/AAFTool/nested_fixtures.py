# Writes, with pyaaf2 (an AAF library independent of ours), the files the
# nested-playback tests read: clips cut where the clips of a nested
# composition meet, between two edit units too; fades and level curves over
# such cuts and inside the nested clips.
# External media is written beside them as WAVE files of one steady level,
# so that a render shows the gain it plays.
# Usage: nested_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import gain_definitions, media_master, sound_track  # noqa: E402

out = sys.argv[2]
RATE = 48000
DISSOLVE = "0c3bea41-fc05-11d2-8a29-0050040ef7d2"


def master(f, name, edit_rate=25, seconds=10):
    return media_master(f, out, name, edit_rate, seconds)


def composition(f, name, usage="Usage_LowerLevel"):
    mob = f.create.CompositionMob(name)
    mob.usage = usage
    f.content.mobs.append(mob)
    return mob


def track(f, mob, slot_id, components, edit_rate=25):
    return sound_track(f, mob, slot_id, components, edit_rate)


def clip(mob, start, length, slot_id=1):
    return mob.create_source_clip(slot_id=slot_id, start=start, length=length)


def sequence(f, components):
    s = f.create.Sequence(media_kind="sound")
    for c in components:
        s.components.append(c)
    return s


def definitions(f):
    gain, amplitude = gain_definitions(f)
    dissolve = f.create.OperationDef(DISSOLVE, "Mono Audio Dissolve", "")
    dissolve.media_kind = "sound"
    dissolve.number_inputs = 2
    f.dictionary.register_def(dissolve)
    linear = f.create.InterpolationDef("5b6c85a4-0ede-11d3-80a9-006008143e6f", "LinearInterp", "")
    f.dictionary.register_def(linear)
    return gain, dissolve, amplitude, linear


def curve(f, defs, points):
    varying = f.create.VaryingValue(defs[2])
    varying.interpolationdef = defs[3]
    for time, value in points:
        varying.add_keyframe(aaf2.rational.AAFRational(time), aaf2.rational.AAFRational(value))
    return varying


def gained(f, defs, parameter, segment, length):
    group = f.create.OperationGroup(defs[0], length, media_kind="sound")
    group.segments.append(segment)
    group.parameters.append(parameter)
    return group


def transition(f, defs, length):
    t = f.create.Transition(media_kind="sound", length=length)
    t["OperationGroup"].value = f.create.OperationGroup(defs[1], length, media_kind="sound")
    t.cutpoint = length // 2
    return t


# 25 fps clips over a composition of 48 kHz clips that meet 30000 samples
# (15.625 frames) in: from its start, from 10 frames in, through a composition
# between, and after a filler.
with aaf2.open(out + "/cut-between-units.aaf", "w") as f:
    a, b = master(f, "A", RATE), master(f, "B", RATE)
    inner = composition(f, "Inner")
    track(f, inner, 1, [clip(a, 0, 30000), clip(b, RATE, 2 * RATE)], RATE)
    middle = composition(f, "Middle")
    track(f, middle, 1, [clip(inner, 0, 40)])
    comp = composition(f, "Cut", "Usage_TopLevel")
    track(f, comp, 1, [clip(inner, 0, 40)])
    track(f, comp, 2, [clip(inner, 10, 30)])
    track(f, comp, 3, [clip(middle, 0, 40)])
    track(f, comp, 4, [f.create.Filler("sound", 3), clip(inner, 0, 40)])

# Fades over clips cut where the clips of a nested composition meet (5, 10 and
# 4 frames; 3, 3 and 19 in the last track): a dissolve's 8-frame fade in and
# 6-frame fade out, the clip's own fades of 8 and 6 frames in power,
# an 8-frame fade over three parts, one over a clip of 5 frames, and one
# that fits on the first part.
with aaf2.open(out + "/fades-across-cuts.aaf", "w") as f:
    defs = definitions(f)
    a, b, c = master(f, "A"), master(f, "B"), master(f, "C")
    inner = composition(f, "Inner")
    track(f, inner, 1, [clip(a, 0, 5), clip(b, 0, 10), clip(c, 0, 10)])
    short = composition(f, "Short")
    track(f, short, 1, [clip(a, 0, 3), clip(b, 0, 3), clip(c, 0, 19)])
    comp = composition(f, "Faded", "Usage_TopLevel")
    track(f, comp, 1, [f.create.Filler("sound", 10), transition(f, defs, 8), clip(inner, 0, 19), transition(f, defs, 6),
                       f.create.Filler("sound", 10)])
    own = clip(inner, 0, 19)
    own["FadeInLength"].value = 8
    own["FadeInType"].value = "FadeLinearPower"
    own["FadeOutLength"].value = 6
    own["FadeOutType"].value = "FadeLinearPower"
    track(f, comp, 2, [f.create.Filler("sound", 2), own])
    three = clip(short, 0, 25)
    three["FadeInLength"].value = 8
    three["FadeInType"].value = "FadeLinearAmp"
    track(f, comp, 3, [f.create.Filler("sound", 2), three])
    longer = clip(a, 0, 5)
    longer["FadeInLength"].value = 8
    longer["FadeInType"].value = "FadeLinearAmp"
    track(f, comp, 4, [f.create.Filler("sound", 2), longer])
    fits = composition(f, "Fits")
    track(f, fits, 1, [clip(a, 0, 10), clip(b, 0, 10)])
    fitting = clip(fits, 0, 20)
    fitting["FadeInLength"].value = 8
    fitting["FadeInType"].value = "FadeLinearAmp"
    track(f, comp, 5, [f.create.Filler("sound", 2), fitting])

# Level curves inside nested clips: a 20-frame clip under a gain rising from 0
# to 1, played whole, over its second half, and by a clip that runs on into
# the next inner clip; under a gain of its own falling from 1 to 0; in the
# composition between; in a bin clip, whose level the clip's own replaces;
# two over a whole track; and two steep ones.
with aaf2.open(out + "/nested-levels.aaf", "w") as f:
    defs = definitions(f)
    a, b = master(f, "A"), master(f, "B")
    inner = composition(f, "Rising")
    track(f, inner, 1, [gained(f, defs, curve(f, defs, [("0", "0"), ("1", "1")]), clip(a, 0, 20), 20), clip(b, 0, 20)])
    middle = composition(f, "Between")
    track(f, middle, 1, [gained(f, defs, curve(f, defs, [("0", "1"), ("1", "1/2")]), clip(inner, 0, 20), 20)])
    comp = composition(f, "Levels", "Usage_TopLevel")
    track(f, comp, 1, [clip(inner, 0, 20)])
    track(f, comp, 2, [clip(inner, 10, 10)])
    track(f, comp, 3, [clip(inner, 15, 10)])
    track(f, comp, 4, [gained(f, defs, curve(f, defs, [("0", "1"), ("1", "0")]), clip(inner, 10, 10), 10)])
    track(f, comp, 5, [clip(middle, 10, 10)])
    adjusted = composition(f, "Adjusted", "Usage_AdjustedClip")
    track(f, adjusted, 1, [gained(f, defs, curve(f, defs, [("0", "0"), ("1", "1")]), clip(a, 0, 20), 20)])
    track(f, comp, 6, [clip(adjusted, 10, 10)])
    whole = comp.create_timeline_slot(25, 7)
    whole.segment = gained(f, defs, curve(f, defs, [("0", "1"), ("1", "0")]),
                           gained(f, defs, curve(f, defs, [("0", "0"), ("1", "1")]), sequence(f, [clip(a, 0, 20)]), 20), 20)
    # Steep enough that straight lines between samples stray audibly from the product.
    loud = composition(f, "Loud")
    track(f, loud, 1, [gained(f, defs, curve(f, defs, [("0", "0"), ("1", "4")]), clip(a, 0, 20), 20)])
    track(f, comp, 8, [gained(f, defs, curve(f, defs, [("0", "4"), ("1", "0")]), clip(loud, 0, 20), 20)])


def scope_reference(f, relative_scope, relative_slot, length):
    reference = f.create.ScopeReference(media_kind="sound", length=length)
    reference["RelativeScope"].value = relative_scope
    reference["RelativeSlot"].value = relative_slot
    return reference



# A track segment reused through a nested scope: its first slot (A for 10
# frames, B for 10) played by its last over two pieces, and by a scope nested
# in it; a reference to a slot that is not there.
with aaf2.open(out + "/scopes.aaf", "w") as f:
    a, b = master(f, "A"), master(f, "B")
    comp = composition(f, "Scoped", "Usage_TopLevel")
    scope = f.create.NestedScope(media_kind="sound", length=20)
    scope["Slots"].value = [sequence(f, [clip(a, 0, 10), clip(b, 0, 10)]),
                            sequence(f, [scope_reference(f, 0, 1, 5), f.create.Filler("sound", 5),
                                         scope_reference(f, 0, 1, 10)])]
    track(f, comp, 1, [scope])
    outer = f.create.NestedScope(media_kind="sound", length=20)
    inner = f.create.NestedScope(media_kind="sound", length=20)
    inner["Slots"].value = [sequence(f, [f.create.Filler("sound", 8), scope_reference(f, 1, 1, 12)])]
    outer["Slots"].value = [sequence(f, [clip(b, 0, 20)]), inner]
    track(f, comp, 2, [outer])
    lost = f.create.NestedScope(media_kind="sound", length=20)
    lost["Slots"].value = [scope_reference(f, 0, 3, 20)]
    track(f, comp, 3, [lost])


def pulldown(f, kind, direction, length, segment):
    p = f.create.Pulldown(media_kind="sound", length=length)
    p["InputSegment"].value = segment
    p["PulldownKind"].value = kind
    p["PulldownDirection"].value = direction
    p["PhaseFrame"].value = 0
    return p


# A master clip at film rate (24) whose track reaches its file through a 2:3
# pulldown from tape rate (30), the clip starting 1 s (30 tape frames) into
# the file, played 12 frames in; and a pulldown in the composition's own track.
with aaf2.open(out + "/pulldowns.aaf", "w") as f:
    a = master(f, "A", 30)
    film = f.create.MasterMob("A at film rate")
    f.content.mobs.append(film)
    film.slots.append(f.create.TimelineMobSlot(1, edit_rate=24))
    film.slots[0].segment = pulldown(f, "TwoThreePD", "TapeToFilmSpeed", 96, clip(a, 30, 120))
    comp = composition(f, "Pulled down", "Usage_TopLevel")
    track(f, comp, 1, [clip(film, 12, 24)], 24)
    track(f, comp, 2, [f.create.Filler("sound", 6), pulldown(f, "TwoThreePD", "TapeToFilmSpeed", 24, clip(a, 60, 30))], 24)


# A sound clip under a speed change: 1 s of source over the effect's 2 s, and
# 2 s of source, fading out over its last 30 frames, over 1 s.
with aaf2.open(out + "/speed.aaf", "w") as f:
    a = master(f, "A")
    speed = f.create.OperationDef("9d2ea890-0968-11d3-8a38-0050040ef7d2", "Motion Control", "")
    speed.media_kind = "sound"
    speed.number_inputs = 1
    f.dictionary.register_def(speed)
    ratio = f.create.ParameterDef("72559a80-24d7-11d3-8a50-0050040ef7d2", "SpeedRatio", "", "Rational")
    f.dictionary.register_def(ratio)
    comp = composition(f, "Sped", "Usage_TopLevel")
    for slot_id, (length, source, value) in enumerate(((50, 25, "1/2"), (25, 50, "2/1")), 1):
        group = f.create.OperationGroup(speed, length, media_kind="sound")
        group.segments.append(clip(a, 0, source))
        group.segments[0]["FadeOutLength"].value = 30 if source > length else 0
        group.segments[0]["FadeOutType"].value = "FadeLinearAmp"
        group.parameters.append(f.create.ConstantValue(ratio, aaf2.rational.AAFRational(value)))
        track(f, comp, slot_id, [group, clip(a, 100, 10)])

print("ok")
