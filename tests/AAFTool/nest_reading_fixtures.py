# Writes, with pyaaf2 (an AAF library independent of ours), compositions whose
# reading costs what their nests hold, from descriptions that it also writes as
# "deep-nests.json": plain nests inside nests (each level playing the next
# whole, 32 to 250 levels, and the same with a cut at every level), and one
# nest of 40 clips played by 300 clips of a top track.
# Usage: nest_reading_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
from described_compositions import clip, tracks, write_described  # noqa: E402

out = sys.argv[2]
files = {}

for depth in (32, 64, 128, 250):
    # Plain: each level plays the next whole; cut: each level plays 10 frames of
    # C before the next, so that every level adds an event of its own.
    for kind in ("plain", "cut"):
        names = ["%s %d level %d" % (kind, depth, level) for level in range(depth)]
        mobs = {names[-1]: [clip("A", 0, 60)]}
        length = 60
        for outer, inner in zip(reversed(names[:-1]), reversed(names[1:])):
            mobs[outer] = ([clip("C", 0, 10)] if kind == "cut" else []) + [clip(inner, 0, length)]
            length += 10 if kind == "cut" else 0
        files["%s-%d.aaf" % (kind, depth)] = {"mobs": mobs, "tracks": tracks([[clip(names[0], 0, length)]])}

# One nest of 40 two-frame clips (A and B by turns, each from where the last of its
# media stopped), played whole by 300 clips of one track, and by 300 clips of 20
# frames each from another place in it.
shared = [clip("AB"[i % 2], i, 2) for i in range(40)]
files["referenced-300.aaf"] = {
    "mobs": {"shared": shared},
    "tracks": [{"components": [clip("shared", 0, 80) for _ in range(300)]},
               {"components": [clip("shared", (7 * i) % 60, 20) for i in range(300)]}],
}

write_described(out, files)
print("ok")
