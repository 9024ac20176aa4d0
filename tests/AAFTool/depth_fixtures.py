# Writes, with pyaaf2 (an AAF library independent of ours), compositions whose
# cost grows with their depth unless they are read by what they play, from
# descriptions that it also writes as "deep-nests.json" (the model the tests
# hold beside our reader, ObjectModelLevels.h): dissolves whose both sides
# show the dissolve of the next level, level after level, the sides at one
# place and apart, linear and power; a clip's long level line inside nest
# windows that enter power fades; power dissolves stacked over a level line;
# a level line over a clip with a fade out under a power dissolve; dissolves
# inside nests longer than the segment after them.
# Every track places its clip after a filler of its own, so that the tracks
# of one file sound one after another.
# Usage: depth_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
from described_compositions import clip, dissolve, tracks, write_described  # noqa: E402

out = sys.argv[2]
files = {}


def dissolving(mobs, prefix, depth, curve, incoming_start):
    """`depth` levels, each [clip of the next, dissolve, clip of the next from `incoming_start`]:
    at 50 the incoming side plays the next level's dissolve where the outgoing one does. Quiet
    media: power sides that reach one place add up to 15 dB at 6 levels."""
    names = ["%s-%d" % (prefix, level) for level in range(depth)]
    mobs[names[-1]] = [clip("B", 0, 60), dissolve(10, curve), clip("D", 0, 60)]
    for outer, inner in zip(names, names[1:]):
        mobs[outer] = [clip(inner, 0, 60), dissolve(10, curve), clip(inner, incoming_start, 60)]
    return names[0]


# Dissolves in dissolves, 3 and 6 levels deep: both sides of each show the next
# level's dissolve, at one place (from 50) or 5 frames apart (from 45).
mobs, clips = {}, []
for depth, curve, start in ((3, "linear", 50), (6, "linear", 50), (6, "power", 50), (6, "linear", 45), (6, "power", 45)):
    top = dissolving(mobs, "D%d %s %d" % (depth, curve, start), depth, curve, start)
    clips.append([clip(top, 0, 110)])
files["dissolves-in-dissolves.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# The same at one place, 3 and 20 levels deep, alone in a file.
for depth in (3, 20):
    mobs = {}
    top = dissolving(mobs, "D", depth, "linear", 50)
    files["dissolves-%d-deep.aaf" % depth] = {"mobs": mobs, "tracks": tracks([[clip(top, 0, 110)]])}


def zigzag(points, low="1/2", high="1"):
    return [("%d/%d" % (i, points - 1), high if i % 2 else low) for i in range(points)]


# A clip's level line of 1,000 points inside nest windows that each enter a power
# fade, two and four deep; five power dissolves stacked over a level line of 100.
mobs, clips = {}, []
for depth in (2, 4):
    inner = "line in %d" % depth
    mobs[inner] = [clip("A", 0, 100, gain=zigzag(1000))]
    for level in range(depth):
        outer = "window %d of %d" % (level, depth)
        mobs[outer] = [clip(inner, 0, 100, fade_in=(40 + 10 * level, "power"))]
        inner = outer
    clips.append([clip(inner, 0, 100)])
inner = "stacked line"
mobs[inner] = [clip("A", 0, 80, gain=zigzag(100))]
for level in range(5):
    outer = "stacked %d" % level
    mobs[outer] = [clip("C", 0, 30), dissolve(20, "power"), clip(inner, 10, 70)]
    inner = outer
clips.append([clip(inner, 0, 80)])
files["levels-through-power-fades.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# A level line over a clip with its own fade out, under a power dissolve: on a top
# track and in a nest; the line rising and falling, the fade linear and power.
mobs, clips = {}, []
for points, kind in (((("0", "1/2"), ("1", "1")), "linear"), ((("0", "1"), ("1", "1/4")), "linear"),
                     ((("0", "1/2"), ("1", "1")), "power")):
    faded = [clip("A", 0, 60, fade_out=(20, kind), gain=points), dissolve(20, "power"), clip("B", 0, 60)]
    clips.append(faded)
    name = "line over %s fade %s" % (kind, points[1][1])
    mobs[name] = faded
    clips.append([clip(name, 0, 100)])
files["lines-under-power-dissolves.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

# A dissolve longer than the segment after it, on a top track and inside a nest,
# linear and power: what follows starts before the dissolve ends.
mobs, clips = {}, []
for curve in ("linear", "power"):
    long = [clip("A", 0, 50), dissolve(20, curve), clip("B", 0, 10), clip("C", 0, 40)]
    clips.append(long)
    mobs["long " + curve] = long
    clips.append([clip("long " + curve, 0, 80)])
files["long-dissolves.aaf"] = {"mobs": mobs, "tracks": tracks(clips)}

write_described(out, files)
print("ok")
