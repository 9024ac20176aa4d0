# Writes, with pyaaf2 (an AAF library independent of ours), small files that
# expand to much when read: level curves multiplied through levels of
# nesting, a clip cut across the clips of a nested composition many times
# over, clips under long level lines played many times, and scope references
# to one long slot.
# Usage: expansion_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import gain_definitions, media_master, sound_track  # noqa: E402

out = sys.argv[2]
LENGTH = 250


LINEAR = "5b6c85a4-0ede-11d3-80a9-006008143e6f"
POWER = "c09153f7-bd18-4e5a-ad09-cbdd654fa001"


def interpolation_def(f, auid):
    d = f.create.InterpolationDef(auid, "Interp " + auid[:8], "")
    f.dictionary.register_def(d)
    return d


def zigzag(f, amplitude, interpolation, points):
    """A level curve of `points` points between 1/2 and 1, up and down."""
    varying = f.create.VaryingValue(amplitude)
    varying.interpolationdef = interpolation
    for i in range(points):
        time = aaf2.rational.AAFRational(i, points - 1)
        varying.add_keyframe(time, aaf2.rational.AAFRational(2 if i % 2 else 1, 2))
    return varying


def gained(f, gain, parameter, segment):
    group = f.create.OperationGroup(gain, LENGTH, media_kind="sound")
    group.segments.append(segment)
    group.parameters.append(parameter)
    return group


def composition(f, name, usage="Usage_LowerLevel"):
    mob = f.create.CompositionMob(name)
    mob.usage = usage
    f.content.mobs.append(mob)
    return mob


# A clip under `levels` gains of `points` points each, each on a composition's
# track of its own (nested) or one over the other on the clip (stacked); in
# power curves, whose products are followed at many points.
for levels, points, stacked, curve in ((5, 4, False, LINEAR), (4, 100, False, LINEAR), (4, 100, True, LINEAR),
                                       (3, 100, True, POWER)):
    name = "gains-%s-%dx%d%s.aaf" % ("stacked" if stacked else "nested", levels, points, "-power" if curve == POWER else "")
    with aaf2.open(out + "/" + name, "w") as f:
        gain, amplitude = gain_definitions(f)
        interpolation = interpolation_def(f, curve)
        a = media_master(f, out, "A")
        if stacked:
            segment = a.create_source_clip(slot_id=1, start=0, length=LENGTH)
            for level in range(levels):
                segment = gained(f, gain, zigzag(f, amplitude, interpolation, points), segment)
            sound_track(f, composition(f, "Stacked", "Usage_TopLevel"), 1, [segment])
        else:
            played = a
            for level in range(levels):
                mob = composition(f, "Level %d" % level, "Usage_TopLevel" if level == levels - 1 else "Usage_LowerLevel")
                clip = played.create_source_clip(slot_id=1, start=0, length=LENGTH)
                sound_track(f, mob, 1, [gained(f, gain, zigzag(f, amplitude, interpolation, points), clip)])
                played = mob

# 500 clips of 500 one-frame clips of a nested composition of a long name, which
# every part carries: 250,000 parts, more than an answer can carry.
with aaf2.open(out + "/parts-500x500.aaf", "w") as f:
    a = media_master(f, out, "A", seconds=30)
    inner = composition(f, "Frames " * 160)
    sound_track(f, inner, 1, [a.create_source_clip(slot_id=1, start=i, length=1) for i in range(500)])
    top = composition(f, "Parts", "Usage_TopLevel")
    sound_track(f, top, 1, [inner.create_source_clip(slot_id=1, start=0, length=500) for _ in range(500)])


# A nest of 25 two-frame clips, each under a level line of 400 points, played under a
# line of its own by a nest whose clip the top track plays `plays` times: each play
# makes 25 events, each carrying its line's points and more where the two multiply.
# 640 plays take some 4 GB to answer, far more than the program reads; 2 some 12 MB.
for plays in (2, 640):
    with aaf2.open(out + "/lines-%d.aaf" % plays, "w") as f:
        gain, amplitude = gain_definitions(f)
        interpolation = interpolation_def(f, LINEAR)
        a = media_master(f, out, "A")

        def lined(segment, length):
            group = f.create.OperationGroup(gain, length, media_kind="sound")
            group.segments.append(segment)
            group.parameters.append(zigzag(f, amplitude, interpolation, 400))
            return group

        inner = composition(f, "Lined")
        sound_track(f, inner, 1, [lined(a.create_source_clip(slot_id=1, start=2 * i, length=2), 2) for i in range(25)])
        around = composition(f, "Around")
        sound_track(f, around, 1, [lined(inner.create_source_clip(slot_id=1, start=0, length=50), 50)])
        top = composition(f, "Lines", "Usage_TopLevel")
        sound_track(f, top, 1, [around.create_source_clip(slot_id=1, start=0, length=50) for _ in range(plays)])


# The same counted where lines are pans or are played in part: a nest of 25 two-frame
# clips under pan lines of 400 points played `plays` times; and a nest of 25 two-frame
# clips under level lines of 800 points whose first halves only a nest around it plays,
# played `plays` times. Each play makes 25 events carrying some 400 points each.
PAN = "9d2ea893-0968-11d3-8a38-0050040ef7d2"
PAN_PARAMETER = "e4962322-2267-11d3-8a4c-0050040ef7d2"
for plays in (2, 640):
    with aaf2.open(out + "/pan-lines-%d.aaf" % plays, "w") as f:
        pan = f.create.OperationDef(PAN, "Mono Audio Pan", "")
        pan.media_kind = "sound"
        pan.number_inputs = 1
        f.dictionary.register_def(pan)
        position = f.create.ParameterDef(PAN_PARAMETER, "Pan", "", "Rational")
        f.dictionary.register_def(position)
        interpolation = interpolation_def(f, LINEAR)
        a = media_master(f, out, "A")

        def panned(segment):
            group = f.create.OperationGroup(pan, 2, media_kind="sound")
            group.segments.append(segment)
            group.parameters.append(zigzag(f, position, interpolation, 400))
            return group

        inner = composition(f, "Panned")
        sound_track(f, inner, 1, [panned(a.create_source_clip(slot_id=1, start=2 * i, length=2)) for i in range(25)])
        top = composition(f, "Pans", "Usage_TopLevel")
        sound_track(f, top, 1, [inner.create_source_clip(slot_id=1, start=0, length=50) for _ in range(plays)])
    with aaf2.open(out + "/part-lines-%d.aaf" % plays, "w") as f:
        gain, amplitude = gain_definitions(f)
        interpolation = interpolation_def(f, LINEAR)
        a = media_master(f, out, "A")
        inner = composition(f, "Lined")
        sound_track(f, inner, 1, [gained(f, gain, zigzag(f, amplitude, interpolation, 800),
                                         a.create_source_clip(slot_id=1, start=2 * i, length=2)) for i in range(25)])
        for group in inner.slots[0].segment.components:
            group.length = 2
        halves = composition(f, "Halves")
        sound_track(f, halves, 1, [inner.create_source_clip(slot_id=1, start=2 * i, length=1) for i in range(25)])
        top = composition(f, "Part lines", "Usage_TopLevel")
        sound_track(f, top, 1, [halves.create_source_clip(slot_id=1, start=0, length=25) for _ in range(plays)])


# Lines over clips of a nest, which play over every clip the nest plays: a nest of two
# 25-frame clips played under a level line of 2,000 points by a nest whose clip the top
# track plays `plays` times; each play makes two events sharing the line's points. And lines
# that multiply: the same nest's clips each under a line of 1,000 points, played under a
# line of 1,001, whose times fall between theirs; each event carries the times of both.
for name, inner, outer, many in (("nest-lines", 0, 2000, 4000), ("multiplied-lines", 1000, 1001, 1800)):
    for plays in (2, many):
        with aaf2.open(out + "/%s-%d.aaf" % (name, plays), "w") as f:
            gain, amplitude = gain_definitions(f)
            interpolation = interpolation_def(f, LINEAR)
            a = media_master(f, out, "A")

            def lined(segment, length, points):
                group = f.create.OperationGroup(gain, length, media_kind="sound")
                group.segments.append(segment)
                group.parameters.append(zigzag(f, amplitude, interpolation, points))
                return group

            clips = [a.create_source_clip(slot_id=1, start=25 * i, length=25) for i in range(2)]
            nest = composition(f, "Two clips")
            sound_track(f, nest, 1, [lined(c, 25, inner) for c in clips] if inner else clips)
            around = composition(f, "Around")
            sound_track(f, around, 1, [lined(nest.create_source_clip(slot_id=1, start=0, length=50), 50, outer)])
            top = composition(f, name, "Usage_TopLevel")
            sound_track(f, top, 1, [around.create_source_clip(slot_id=1, start=0, length=50) for _ in range(plays)])


# A line of 10,000 points that holds one level but for its last step, whose first half only a
# nest plays, under a line of three points, 1,000 times: the product is the varying line
# alone, so each event carries three points, and the answer some 600 kB.
with aaf2.open(out + "/held-lines-1000.aaf", "w") as f:
    gain, amplitude = gain_definitions(f)
    interpolation = interpolation_def(f, LINEAR)
    a = media_master(f, out, "A")

    def lined(segment, points, level):
        group = f.create.OperationGroup(gain, segment.length, media_kind="sound")
        group.segments.append(segment)
        varying = f.create.VaryingValue(amplitude)
        varying.interpolationdef = interpolation
        for i in range(points):
            varying.add_keyframe(aaf2.rational.AAFRational(i, points - 1), aaf2.rational.AAFRational(level(i), 2))
        group.parameters.append(varying)
        return group

    held = composition(f, "Held")
    sound_track(f, held, 1, [lined(a.create_source_clip(slot_id=1, start=0, length=2), 10000, lambda i: 1 + (i == 9999))])
    around = composition(f, "Around")
    sound_track(f, around, 1, [lined(held.create_source_clip(slot_id=1, start=0, length=1), 3, lambda i: 1 + i % 2)])
    top = composition(f, "Held lines", "Usage_TopLevel")
    sound_track(f, top, 1, [around.create_source_clip(slot_id=1, start=0, length=1) for _ in range(1000)])


def scope_reference(f, length):
    reference = f.create.ScopeReference(media_kind="sound", length=length)
    reference["RelativeScope"].value = 0
    reference["RelativeSlot"].value = 1
    return reference


# A nested scope whose first slot holds `clips` one-frame clips and whose last
# plays them through references of `frames` frames each.
for clips, frames in ((600, 1), (3000, 30)):
    with aaf2.open(out + "/scope-%dx%d.aaf" % (clips, clips // frames), "w") as f:
        a = media_master(f, out, "A", seconds=clips // 25 + 1)
        source = f.create.Sequence(media_kind="sound")
        for i in range(clips):
            source.components.append(a.create_source_clip(slot_id=1, start=i, length=1))
        source.length = clips
        played = f.create.Sequence(media_kind="sound")
        for _ in range(clips // frames):
            played.components.append(scope_reference(f, frames))
        played.length = clips
        scope = f.create.NestedScope(media_kind="sound", length=clips)
        scope["Slots"].value = [source, played]
        sound_track(f, composition(f, "Scoped", "Usage_TopLevel"), 1, [scope])

print("ok")
