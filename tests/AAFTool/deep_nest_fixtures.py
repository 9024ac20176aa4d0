# Writes, with pyaaf2 (an AAF library independent of ours), compositions
# nested in compositions that are nested again, from descriptions that it
# also writes as "deep-nests.json", so that a test holds what the object
# model plays of each track beside what our reader makes of the file:
# nests inside nests followed by a clip, a dissolve or a filler; both sides
# of dissolves whose sides are cut by the clips inside them, linear and
# power, entered inside them, inside one another; a clip's own fades under
# dissolves; level lines over clips cut inside their own fades; paths through
# nested dissolves that reach one place by dissolves at different places, and
# by one place at up to 12 levels.
# Every track places its clip after a filler of its own, so that the tracks
# of one file sound one after another.
# Usage: deep_nest_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
from described_compositions import clip, dissolve, fill, tracks, write_described  # noqa: E402

out = sys.argv[2]

files = {}

# A nest whose inner nest is followed by a clip, a dissolve or a filler, two,
# three and four levels deep: the innermost holds A for 25 frames and B for 35;
# every level around it plays its inner nest (60 frames; before a dissolve, 10
# frames fewer a level out, up to where the inner level's own dissolve begins)
# and then what follows. Each top track plays the outermost whole.
mobs, clips = {}, []
after = {"clip": [clip("C", 0, 30)], "dissolve": [dissolve(10), clip("C", 0, 30)], "filler": [fill(30)]}
for depth in (2, 3, 4):
    for kind, following in after.items():
        names = ["L%d-%s-%d" % (depth, kind, level) for level in range(1, depth + 1)]
        mobs[names[-1]] = [clip("A", 0, 25), clip("B", 0, 35)]
        for level, (outer, inner) in enumerate(zip(names, names[1:]), 1):
            played = 60 - 10 * (depth - 1 - level) if kind == "dissolve" else 60
            mobs[outer] = [clip(inner, 0, played)] + following
        clips.append([clip(names[0], 0, 60 - 10 * (depth - 2) + 20 if kind == "dissolve" else 90)])
files["nests-in-nests.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# A nest of S1 (45 frames), a 20-frame dissolve and S2: outgoing sides whose
# clips change inside the dissolve (A for 30 frames, then D for 15, which lies
# wholly inside it, or one of A), incoming sides likewise (B for 10, then C,
# or C alone); linear and power; played whole, and entered at frame 35,
# inside the dissolve. A dissolve inside the outgoing side, and the nest
# played from a nest around it.
mobs = {
    "short out": [clip("A", 0, 30), clip("D", 0, 15)],
    "long out": [clip("A", 0, 45)],
    "short in": [clip("B", 0, 10), clip("C", 0, 40)],
    "long in": [clip("C", 0, 50)],
    "dissolving out": [clip("A", 0, 35), dissolve(6), clip("D", 0, 16)],
}
clips = []
for curve in ("linear", "power"):
    for outgoing, incoming in (("short out", "long in"), ("long out", "short in"), ("short out", "short in"),
                               ("dissolving out", "short in")):
        name = "%s, %s, %s" % (outgoing, incoming, curve)
        mobs[name] = [clip(outgoing, 0, 45), dissolve(20, curve), clip(incoming, 0, 50)]
        clips.append([clip(name, 0, 75)])
        clips.append([clip(name, 35, 40)])
mobs["around"] = [clip("short out, short in, power", 0, 75)]
clips.append([clip("around", 10, 60)])
# Dissolves inside dissolves three and four levels deep: every level plays its
# inner nest whole (60 frames), its own dissolve over the inner one's.
for depth in (3, 4):
    names = ["D%d-%d" % (depth, level) for level in range(1, depth + 1)]
    mobs[names[-1]] = [clip("A", 0, 25), clip("B", 0, 35)]
    for outer, inner in zip(names, names[1:]):
        mobs[outer] = [clip(inner, 0, 60), dissolve(10), clip("C", 0, 30)]
    clips.append([clip(names[0], 0, 80)])
files["dissolve-sides.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# A clip's own fades under a dissolve, on a top track and inside a nest: as
# long as the dissolve, longer and shorter, linear and power, under a linear
# dissolve and a power one; the nest played whole and from inside its dissolve.
mobs, clips = {}, []
for length, kind, curve in ((20, "linear", "linear"), (30, "power", "linear"), (8, "linear", "linear"),
                            (20, "linear", "power")):
    faded = [clip("A", 0, 50, fade_out=(length, kind)), dissolve(20, curve), clip("B", 0, 50, fade_in=(length, kind))]
    clips.append(faded)
    name = "faded %d %s under %s" % (length, kind, curve)
    mobs[name] = faded
    clips.append([clip(name, 0, 80)])
    clips.append([clip(name, 35, 40)])
files["fades-under-dissolves.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# A level line over a clip of a nest whose clips meet inside the clip's own fade
# in (12 frames), where the media plays on (A, then A from where it stopped):
# the line rises, or falls, over the whole clip; under a power fade too, whose
# piece on the second part multiplies with the line.
mobs = {"two parts": [clip("A", 0, 5), clip("A", 5, 60)]}
clips = []
for kind in ("linear", "power"):
    for points in ((("0", "1/4"), ("1", "1")), (("0", "1"), ("1", "1/2"))):
        clips.append([clip("two parts", 0, 60, fade_in=(12, kind), gain=points)])
files["levels-over-fades.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# Levels of [clip of the next, dissolve, clip of the next from `shift` frames past
# where the outgoing one is at the dissolve's start], the innermost playing A:
# where the shifts are equal, the paths (outgoing, incoming) and (incoming,
# outgoing) reach the same place of A through dissolves at different places,
# and add up. Shifts 1/1, 2/2, 5/5, three levels of 2, unequal shifts, unequal
# dissolve lengths, linear and power; each top track plays the outermost.
mobs, clips = {}, []
for levels, curve in (([(20, 1), (20, 1)], "linear"), ([(20, 2), (20, 2)], "linear"), ([(20, 5), (20, 5)], "linear"),
                      ([(20, 2), (20, 2), (20, 2)], "linear"), ([(20, 2), (20, 5)], "linear"),
                      ([(20, 2), (12, 2)], "linear"), ([(12, 3), (20, 3)], "linear"),
                      ([(20, 2), (20, 2)], "power"), ([(20, 2), (20, 2), (20, 2)], "power")):
    key = "merged %s %s" % (curve, " ".join("%d/%d" % level for level in levels))
    inner, length = "A", 1000
    for level, (width, shift) in reversed(list(enumerate(levels))):
        name = "%s level %d" % (key, level)
        incoming = 60 - width + shift
        mobs[name] = [clip(inner, 0, 60), dissolve(width, curve), clip(inner, incoming, min(60, length - incoming))]
        inner, length = name, 60 + min(60, length - incoming) - width
    clips.append([clip(inner, 0, min(110, length))])
files["merged-sides.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# 4, 8 and 12 levels of [clip of the next, 10-frame dissolve, clip of the next from
# 50]: both sides of every level reach the next level's dissolve at one place, so
# every path but the outermost pair joins another; the innermost plays B, then D.
mobs, clips = {}, []
for depth in (4, 8, 12):
    names = ["merged deep %d level %d" % (depth, level) for level in range(depth)]
    mobs[names[-1]] = [clip("B", 0, 60), dissolve(10), clip("D", 0, 60)]
    for outer, inner in zip(names, names[1:]):
        mobs[outer] = [clip(inner, 0, 60), dissolve(10), clip(inner, 50, 60)]
    clips.append([clip(names[0], 0, 110)])
files["merged-deep.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

write_described(out, files)
print("ok")
