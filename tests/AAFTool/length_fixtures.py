# Writes, with pyaaf2 (an AAF library independent of ours), files whose
# segments disagree with their contents on how long they are, and transitions
# where the model has none: each segment of 25 frames holds a clip of 50 and
# is followed by another clip, so that played past its own length it would
# sound over the next.
# Usage: length_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import gain_definitions, media_master, sound_track  # noqa: E402

out = sys.argv[2]
MOTION_CONTROL = "5b6c85a9-0ede-11d3-80a9-006008143e6f"
SPEED_RATIO = "72559a80-24d7-11d3-8a50-0050040ef7d2"


def clip(mob, start, length):
    return mob.create_source_clip(slot_id=1, start=start, length=length)


def operation(f, definition, length, segment, parameters=()):
    group = f.create.OperationGroup(definition, length, media_kind="sound")
    group.segments.append(segment)
    for p in parameters:
        group.parameters.append(p)
    return group


def operation_def(f, auid, name, time_warp=False):
    d = f.create.OperationDef(auid, name, "")
    d.media_kind = "sound"
    d.number_inputs = 1
    if time_warp:
        d["IsTimeWarp"].value = True
    f.dictionary.register_def(d)
    return d


# Track by track, a 25-frame segment over 50 frames of A, then 25 frames of B:
# a gain, a selector, an essence group, a sequence, an effect the reader does
# not know, and a time warp that only its definition's IsTimeWarp names as one.
with aaf2.open(out + "/overlong.aaf", "w") as f:
    gain, amplitude = gain_definitions(f)
    unknown = operation_def(f, "8f2d1e3c-5a6b-4c7d-9e0f-1a2b3c4d5e6f", "Room Tone Fill")
    motion = operation_def(f, MOTION_CONTROL, "Motion Control", True)
    ratio = f.create.ParameterDef(SPEED_RATIO, "SpeedRatio", "", "Rational")
    f.dictionary.register_def(ratio)
    a, b = media_master(f, out, "A"), media_master(f, out, "B")
    comp = f.create.CompositionMob("Overlong")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)

    selector = f.create.Selector(media_kind="sound")
    selector.length = 25
    selector["Selected"].value = clip(a, 0, 50)
    group = f.create.EssenceGroup(media_kind="sound")
    group.length = 25
    group["Choices"].value = [clip(a, 0, 50)]
    inner = f.create.Sequence(media_kind="sound")
    inner.components.append(clip(a, 0, 50))
    inner.length = 25
    segments = [
        operation(f, gain, 25, clip(a, 0, 50), [f.create.ConstantValue(amplitude, aaf2.rational.AAFRational("1/2"))]),
        selector,
        group,
        inner,
        operation(f, unknown, 25, clip(a, 0, 50)),
        operation(f, motion, 25, clip(a, 0, 50), [f.create.ConstantValue(ratio, aaf2.rational.AAFRational("2/1"))]),
    ]
    for slot_id, segment in enumerate(segments, 1):
        sound_track(f, comp, slot_id, [segment, clip(b, 0, 25)])
    # As long as its input, a time warp named by its definition changes speed all the same.
    sound_track(f, comp, len(segments) + 1,
                [operation(f, motion, 25, clip(a, 0, 25), [f.create.ConstantValue(ratio, aaf2.rational.AAFRational("1/2"))])])


def transition(f, dissolve, length):
    t = f.create.Transition(media_kind="sound", length=length)
    t["OperationGroup"].value = f.create.OperationGroup(dissolve, length, media_kind="sound")
    t.cutpoint = length // 2
    return t


# Transitions outside the model: at a sequence's start, two side by side, one
# of 10 frames after a filler of 5 (the track's first segment), and one of 10
# before a clip of 5 frames of B, A following. The clips are 50 frames of A, 25 of B.
with aaf2.open(out + "/stray-transitions.aaf", "w") as f:
    dissolve = operation_def(f, "0c3bea41-fc05-11d2-8a29-0050040ef7d2", "Mono Audio Dissolve")
    a, b = media_master(f, out, "A"), media_master(f, out, "B")
    comp = f.create.CompositionMob("Stray")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    sound_track(f, comp, 1, [transition(f, dissolve, 5), clip(a, 0, 50)])
    sound_track(f, comp, 2, [clip(a, 0, 50), transition(f, dissolve, 5), transition(f, dissolve, 5), clip(b, 0, 25)])
    sound_track(f, comp, 3, [f.create.Filler("sound", 5), transition(f, dissolve, 10), clip(a, 0, 50)])
    sound_track(f, comp, 4, [clip(a, 0, 50), transition(f, dissolve, 10), clip(b, 0, 5), clip(a, 0, 25)])

def control_point(f, typedef, time, value):
    """A control point as pyaaf2's add_keyframe makes one, to be listed in any order."""
    cp = f.create.ControlPoint()
    cp.time = aaf2.rational.AAFRational(time)
    cp["Value"].add_pid_entry()
    cp["Value"].data = cp["Value"].typedef.encode(aaf2.rational.AAFRational(value), typedef)
    cp["Value"].mark_modified()
    return cp


# A gain curve over a clip whose control points are stored out of time order:
# at 1 full level, at 0 silence, at 1/2 a quarter.
with aaf2.open(out + "/unordered-points.aaf", "w") as f:
    gain, amplitude = gain_definitions(f)
    interpolation = f.create.InterpolationDef("5b6c85a4-0ede-11d3-80a9-006008143e6f", "LinearInterp", "")
    f.dictionary.register_def(interpolation)
    a = media_master(f, out, "A")
    comp = f.create.CompositionMob("Unordered")
    comp.usage = "Usage_TopLevel"
    f.content.mobs.append(comp)
    varying = f.create.VaryingValue(amplitude)
    varying.interpolationdef = interpolation
    varying["PointList"].value = [control_point(f, varying.typedef, t, v) for t, v in (("1", "1"), ("0", "0"), ("1/2", "1/4"))]
    sound_track(f, comp, 1, [operation(f, gain, 25, clip(a, 0, 25), [varying])])

print("ok")
