# Writes, with pyaaf2 (an AAF library independent of ours), files whose
# nested compositions hold what a top track holds: dissolves, nested scopes,
# gains without input; and clips whose times lie where no media or no
# timeline reaches.
# A is a WAVE file at a quarter of full scale, B at a sixteenth, so that a
# render shows which of them plays at which level.
# Usage: nested_kinds_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import LEVEL, gain_definitions, media_master, sound_track  # noqa: E402

out = sys.argv[2]
DISSOLVE = "0c3bea41-fc05-11d2-8a29-0050040ef7d2"
LINEAR = "5b6c85a4-0ede-11d3-80a9-006008143e6f"


def masters(f):
    return media_master(f, out, "A"), media_master(f, out, "B", level=LEVEL // 4)


def composition(f, name, usage="Usage_LowerLevel"):
    mob = f.create.CompositionMob(name)
    mob.usage = usage
    f.content.mobs.append(mob)
    return mob


def clip(mob, start, length):
    return mob.create_source_clip(slot_id=1, start=start, length=length)


def sequence(f, components):
    s = f.create.Sequence(media_kind="sound")
    for c in components:
        s.components.append(c)
    return s


def dissolve(f, length):
    definition = f.create.OperationDef(DISSOLVE, "Mono Audio Dissolve", "")
    definition.media_kind = "sound"
    definition.number_inputs = 2
    f.dictionary.register_def(definition)
    t = f.create.Transition(media_kind="sound", length=length)
    t["OperationGroup"].value = f.create.OperationGroup(definition, length, media_kind="sound")
    t.cutpoint = length // 2
    return t


def gained(f, segment, length, parameter):
    gain, _ = gain_definitions(f)
    group = f.create.OperationGroup(gain, length, media_kind="sound")
    if segment is not None:
        group.segments.append(segment)
    group.parameters.append(parameter)
    return group


def constant(f, value):
    _, amplitude = gain_definitions(f)
    return f.create.ConstantValue(amplitude, aaf2.rational.AAFRational(value))


def line(f, points):
    _, amplitude = gain_definitions(f)
    interpolation = f.create.InterpolationDef(LINEAR, "LinearInterp", "")
    f.dictionary.register_def(interpolation)
    varying = f.create.VaryingValue(amplitude)
    varying.interpolationdef = interpolation
    for time, value in points:
        varying.add_keyframe(aaf2.rational.AAFRational(time), aaf2.rational.AAFRational(value))
    return varying


def scope_reference(f, relative_scope, relative_slot, length):
    reference = f.create.ScopeReference(media_kind="sound", length=length)
    reference["RelativeScope"].value = relative_scope
    reference["RelativeSlot"].value = relative_slot
    return reference


def nested_scope(f, length, slots):
    scope = f.create.NestedScope(media_kind="sound", length=length)
    scope["Slots"].value = slots
    return scope


# A (50 frames), a 10-frame dissolve and B (50 frames) in a nested composition
# and in a sub-clip, played whole, from inside the dissolve (frame 45) and up
# to inside it (frames 30 to 45), and through a composition around it; and
# the same sequence in the top track.
with aaf2.open(out + "/nested-dissolves.aaf", "w") as f:
    a, b = masters(f)
    nest = composition(f, "Crossfade")
    sound_track(f, nest, 1, [clip(a, 0, 50), dissolve(f, 10), clip(b, 0, 50)])
    sub = composition(f, "Crossfade sub-clip", "Usage_SubClip")
    sound_track(f, sub, 1, [clip(a, 0, 50), dissolve(f, 10), clip(b, 0, 50)])
    top = composition(f, "Dissolves", "Usage_TopLevel")
    sound_track(f, top, 1, [clip(nest, 0, 90)])
    sound_track(f, top, 2, [clip(nest, 45, 45)])
    sound_track(f, top, 3, [clip(sub, 0, 90)])
    sound_track(f, top, 4, [clip(nest, 30, 15)])
    sound_track(f, top, 5, [clip(a, 0, 50), dissolve(f, 10), clip(b, 0, 50)])
    outer = composition(f, "Around the crossfade")
    sound_track(f, outer, 1, [clip(nest, 0, 90)])
    sound_track(f, top, 6, [clip(outer, 0, 90)])

# A 10-frame dissolve after a 5-frame clip, inside a nested composition: the
# model has no place for it; nor for one that begins a nested composition's
# sequence, or one right after another.
with aaf2.open(out + "/stray-nested-dissolve.aaf", "w") as f:
    a, b = masters(f)
    nest = composition(f, "Overlong")
    sound_track(f, nest, 1, [clip(a, 0, 5), dissolve(f, 10), clip(b, 0, 50)])
    first = composition(f, "Dissolve first")
    sound_track(f, first, 1, [dissolve(f, 10), clip(b, 0, 50)])
    twice = composition(f, "Dissolve after dissolve")
    sound_track(f, twice, 1, [clip(a, 0, 50), dissolve(f, 10), dissolve(f, 5), clip(b, 0, 50)])
    top = composition(f, "Stray", "Usage_TopLevel")
    sound_track(f, top, 1, [clip(nest, 0, 45)])
    sound_track(f, top, 2, [clip(first, 0, 40)])
    sound_track(f, top, 3, [clip(twice, 0, 85)])

# Effects inside a nested composition that a top track's clip plays: a pan to
# the left, a pan curve from left to right, a speed change of exactly 1 over its
# input's own length, and an effect the reader does not apply, which a clip plays
# across a cut into two parts (its notice once).
def effect(f, auid, name, length, segment, parameters, time_warp=False):
    definition = f.create.OperationDef(auid, name, "")
    definition.media_kind = "sound"
    definition.number_inputs = 1
    if time_warp:
        definition["IsTimeWarp"].value = True
    f.dictionary.register_def(definition)
    group = f.create.OperationGroup(definition, length, media_kind="sound")
    group.segments.append(segment)
    for parameter in parameters:
        group.parameters.append(parameter)
    return group


with aaf2.open(out + "/nested-effects.aaf", "w") as f:
    a, b = masters(f)
    pan = f.create.ParameterDef("e4962322-2267-11d3-8a4c-0050040ef7d2", "Pan", "", "Rational")
    ratio = f.create.ParameterDef("72559a80-24d7-11d3-8a50-0050040ef7d2", "SpeedRatio", "", "Rational")
    linear = f.create.InterpolationDef(LINEAR, "LinearInterp", "")
    for definition in (pan, ratio, linear):
        f.dictionary.register_def(definition)
    panning = "9d2ea893-0968-11d3-8a38-0050040ef7d2"
    sweep = f.create.VaryingValue(pan)
    sweep.interpolationdef = linear
    sweep.add_keyframe(aaf2.rational.AAFRational(0), aaf2.rational.AAFRational(0))
    sweep.add_keyframe(aaf2.rational.AAFRational(1), aaf2.rational.AAFRational(1))
    nests = [
        [effect(f, panning, "Mono Audio Pan", 25, clip(a, 0, 25), [f.create.ConstantValue(pan, aaf2.rational.AAFRational(0))])],
        [effect(f, panning, "Mono Audio Pan", 25, clip(a, 0, 25), [sweep])],
        [effect(f, "5b6c85a9-0ede-11d3-80a9-006008143e6f", "Motion Control", 25, clip(a, 0, 25),
                [f.create.ConstantValue(ratio, aaf2.rational.AAFRational(1))], True)],
        [effect(f, "0b2d4c8e-1f3a-4e5b-9c6d-7e8f9a0b1c2d", "Graphic EQ", 25, sequence(f, [clip(a, 0, 10), clip(b, 0, 15)]), [])],
    ]
    top = composition(f, "Effects", "Usage_TopLevel")
    for slot_id, inner in enumerate(nests, 1):
        nest = composition(f, "Effect %d" % slot_id)
        sound_track(f, nest, 1, inner)
        sound_track(f, top, slot_id, [clip(nest, 0, 25)])

# Nested compositions of two tracks (A, then B) whose own mixer mutes the
# first, or solos the second; each track played by a top track.
with aaf2.open(out + "/nested-mixer.aaf", "w") as f:
    a, b = masters(f)
    top = composition(f, "Mixer", "Usage_TopLevel")
    for n, attribute in enumerate(("AudioMixerCompMute", "AudioMixerCompSolo")):
        nest = composition(f, attribute)
        tracks = [sound_track(f, nest, 1, [clip(a, 0, 25)]), sound_track(f, nest, 2, [clip(b, 0, 25)])]
        tracks[n]["TimelineMobAttributeList"].append(f.create.TaggedValue(attribute, 1))
        for slot_id in (1, 2):
            sound_track(f, top, 2 * n + slot_id, [nest.create_source_clip(slot_id=slot_id, start=0, length=25)])

# Nested scopes inside nested compositions: layered slots (A for 10 frames,
# B for 10) played by the last over two references, whole and from frame 3;
# a one-slot scope around a clip; a reference to the first slot under a gain;
# a reference to the slot of a scope around its own.
with aaf2.open(out + "/nested-scopes.aaf", "w") as f:
    a, b = masters(f)
    layered = composition(f, "Layered")
    sound_track(f, layered, 1, [nested_scope(f, 20, [
        sequence(f, [clip(a, 0, 10), clip(b, 0, 10)]),
        sequence(f, [scope_reference(f, 0, 1, 5), f.create.Filler("sound", 5), scope_reference(f, 0, 1, 10)])])])
    single = composition(f, "Single")
    sound_track(f, single, 1, [nested_scope(f, 20, [sequence(f, [clip(a, 0, 20)])])])
    under = composition(f, "Under a gain")
    sound_track(f, under, 1, [nested_scope(f, 20, [sequence(f, [clip(a, 0, 20)]),
                                                   gained(f, scope_reference(f, 0, 1, 20), 20, constant(f, "1/2"))])])
    deep = composition(f, "Scope in a scope")
    outer = nested_scope(f, 20, [sequence(f, [clip(b, 0, 20)]),
                                 nested_scope(f, 20, [sequence(f, [f.create.Filler("sound", 8), scope_reference(f, 1, 1, 12)])])])
    sound_track(f, deep, 1, [outer])
    top = composition(f, "Scopes", "Usage_TopLevel")
    sound_track(f, top, 1, [clip(layered, 0, 20)])
    sound_track(f, top, 2, [clip(layered, 3, 12)])
    sound_track(f, top, 3, [clip(single, 0, 20)])
    sound_track(f, top, 4, [clip(under, 0, 20)])
    sound_track(f, top, 5, [clip(deep, 0, 20)])

# Top tracks of A (50 frames), a 10-frame dissolve and B (50 frames), each side
# a segment of 50 frames cut short over 80 of its clip: selectors, gains of 1/2,
# sequences of a stated length, a gain of 1/2 over a nested clip of two parts;
# scope references into slots of 90 frames of A and of B, bare and under a
# gain of 1/2; and a reference from frame 45 into a slot holding A, the
# dissolve and B, which it enters inside the dissolve.
with aaf2.open(out + "/cut-dissolves.aaf", "w") as f:
    a, b = masters(f)

    def selector(segment):
        chosen = f.create.Selector(media_kind="sound")
        chosen.length = 50
        chosen["Selected"].value = segment
        return chosen

    def stated(segment):
        s = sequence(f, [segment])
        s.length = 50
        return s

    def half(segment):
        return gained(f, segment, 50, constant(f, "1/2"))

    parts = composition(f, "Two parts")
    sound_track(f, parts, 1, [clip(a, 0, 30), clip(a, 30, 70)])
    top = composition(f, "Cut dissolves", "Usage_TopLevel")
    for slot_id, (first, second) in enumerate(((selector(clip(a, 0, 80)), selector(clip(b, 0, 80))),
                                               (half(clip(a, 0, 80)), half(clip(b, 0, 80))),
                                               (stated(clip(a, 0, 80)), stated(clip(b, 0, 80))),
                                               (half(clip(parts, 0, 80)), clip(b, 0, 50))), 1):
        sound_track(f, top, slot_id, [first, dissolve(f, 10), second])
    for slot_id, wrap in ((5, lambda s: s), (6, half)):
        sound_track(f, top, slot_id, [nested_scope(f, 90, [
            sequence(f, [clip(a, 0, 90)]), sequence(f, [clip(b, 0, 90)]),
            sequence(f, [wrap(scope_reference(f, 0, 2, 50)), dissolve(f, 10), scope_reference(f, 0, 1, 50)])])])
    sound_track(f, top, 7, [nested_scope(f, 90, [
        sequence(f, [clip(a, 0, 50), dissolve(f, 10), clip(b, 0, 50)]),
        sequence(f, [f.create.Filler("sound", 45), scope_reference(f, 0, 1, 45)])])])

# A's own fades (in over 10 frames, out over 20) on a clip inside a nested
# composition, a sub-clip, and as power fades, played whole and from 5 frames
# in; fades of the type none; and the clip itself on a top track.
with aaf2.open(out + "/nested-fades.aaf", "w") as f:
    a, b = masters(f)

    def faded(kind="FadeLinearAmp"):
        c = clip(a, 0, 50)
        c["FadeInLength"].value = 10
        c["FadeInType"].value = kind
        c["FadeOutLength"].value = 20
        c["FadeOutType"].value = kind
        return c

    nest = composition(f, "Faded")
    sound_track(f, nest, 1, [faded()])
    sub = composition(f, "Faded sub-clip", "Usage_SubClip")
    sound_track(f, sub, 1, [faded()])
    power = composition(f, "Power")
    sound_track(f, power, 1, [faded("FadeLinearPower")])
    none = composition(f, "No fade")
    sound_track(f, none, 1, [faded("FadeNone")])
    top = composition(f, "Nested fades", "Usage_TopLevel")
    for slot_id, components in enumerate(([faded()], [clip(nest, 0, 50)], [clip(sub, 0, 50)], [clip(nest, 5, 45)],
                                          [clip(power, 0, 50)], [clip(none, 0, 50)]), 1):
        sound_track(f, top, slot_id, components)

# A level line from -1/2 to 3/2 of its clip (0 to 1), whose piece over the clip
# plays (1/4 to 3/4); gains without input, at the top and nested, then B.
with aaf2.open(out + "/gain-edges.aaf", "w") as f:
    a, b = masters(f)
    top = composition(f, "Gains", "Usage_TopLevel")
    sound_track(f, top, 1, [gained(f, clip(a, 0, 50), 50, line(f, [("-1/2", "0"), ("3/2", "1")]))])
    sound_track(f, top, 2, [gained(f, None, 25, constant(f, "1/2")), clip(b, 0, 25)])
    empty = composition(f, "Empty gain")
    sound_track(f, empty, 1, [gained(f, None, 25, constant(f, "1/2")), clip(b, 0, 25)])
    sound_track(f, top, 3, [clip(empty, 0, 50)])

# A clip 10 frames before its media's start (at 1 s of track 1 "Dialog"),
# and one nested 10 frames before it; wholly before it on track 3.
with aaf2.open(out + "/before-media.aaf", "w") as f:
    a, _ = masters(f)
    early = composition(f, "Early")
    sound_track(f, early, 1, [clip(a, -10, 30)])
    top = composition(f, "Before", "Usage_TopLevel")
    sound_track(f, top, 1, [f.create.Filler("sound", 25), clip(a, -10, 30)]).name = "Dialog"
    sound_track(f, top, 2, [clip(early, 0, 30)])
    sound_track(f, top, 3, [clip(a, -40, 30)])

# A clip whose length, and one whose start in its media, lie near the 64-bit
# limit, at 2 s of track 2 "Music"; such a length inside a composition that
# track plays; and a negative length, there and nested.
for name, start, length, nested in (("huge-length", 0, 1 << 62, False), ("huge-start", 1 << 62, 25, False),
                                    ("huge-nested-length", 0, 1 << 62, True), ("negative-length", 0, -25, False),
                                    ("negative-nested-length", 0, -25, True)):
    with aaf2.open(out + "/" + name + ".aaf", "w") as f:
        a, _ = masters(f)
        top = composition(f, "Far", "Usage_TopLevel")
        sound_track(f, top, 1, [clip(a, 0, 25)])
        far = clip(a, 0, 25)
        far.start = start
        far.length = length
        if nested:
            holder = composition(f, "Far inside")
            sound_track(f, holder, 1, [far])
            far = clip(holder, 0, 25)
        sound_track(f, top, 2, [f.create.Filler("sound", 50), far]).name = "Music"

print("ok")
