# Writes, with pyaaf2 (an AAF library independent of ours), compositions
# nested in compositions that are nested again, from descriptions that it
# also writes as "deep-nests.json", so that a test holds what the object
# model plays of each track beside what our reader makes of the file:
# nests inside nests followed by a clip, a dissolve or a filler; both sides
# of dissolves whose sides are cut by the clips inside them, linear and
# power, entered inside them, inside one another; a clip's own fades under
# dissolves; level lines over clips cut inside their own fades.
# Every track places its clip after a filler of its own, so that the tracks
# of one file sound one after another.
# Usage: deep_nest_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import json
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import gain_definitions, media_master, sound_track  # noqa: E402

out = sys.argv[2]
DISSOLVE = "0c3bea41-fc05-11d2-8a29-0050040ef7d2"
LEVEL_PARAMETER = "e4962320-2267-11d3-8a4c-0050040ef7d2"
LINEAR = "5b6c85a4-0ede-11d3-80a9-006008143e6f"
POWER = "c09153f7-bd18-4e5a-ad09-cbdd654fa001"
# The media: steady levels (of full scale), so that a render shows the gain it plays.
MEDIA = {"A": 8192, "B": 2048, "C": 4096, "D": 1024}
# Where each track's clip starts (frames), one window after another.
WINDOW = 125


def clip(source, start, length, fade_in=None, fade_out=None, gain=None):
    c = {"kind": "clip", "source": source, "start": start, "length": length}
    if fade_in:
        c["fadeIn"] = list(fade_in)
    if fade_out:
        c["fadeOut"] = list(fade_out)
    if gain:
        c["gain"] = [list(p) for p in gain]
    return c


def fill(length):
    return {"kind": "fill", "length": length}


def dissolve(length, curve="linear"):
    return {"kind": "dissolve", "length": length, "curve": curve}


class Writer:
    """Writes one described file with the pyaaf2 file object it is given."""

    def __init__(self, f):
        self.f = f
        self.gain, self.amplitude = gain_definitions(f)
        self.dissolve = f.create.OperationDef(DISSOLVE, "Mono Audio Dissolve", "")
        self.dissolve.media_kind = "sound"
        self.dissolve.number_inputs = 2
        f.dictionary.register_def(self.dissolve)
        self.level = f.create.ParameterDef(LEVEL_PARAMETER, "Level", "", "Rational")
        f.dictionary.register_def(self.level)
        self.curves = {}
        for name, auid in (("linear", LINEAR), ("power", POWER)):
            self.curves[name] = f.create.InterpolationDef(auid, name.capitalize() + "Interp", "")
            f.dictionary.register_def(self.curves[name])
        self.mobs = {}

    def varying(self, parameter, curve, points):
        value = self.f.create.VaryingValue(parameter)
        value.interpolationdef = self.curves[curve]
        for time, level in points:
            value.add_keyframe(aaf2.rational.AAFRational(time), aaf2.rational.AAFRational(level))
        return value

    def component(self, c):
        f = self.f
        if c["kind"] == "fill":
            return f.create.Filler("sound", c["length"])
        if c["kind"] == "dissolve":
            t = f.create.Transition(media_kind="sound", length=c["length"])
            group = f.create.OperationGroup(self.dissolve, c["length"], media_kind="sound")
            group.parameters.append(self.varying(self.level, c["curve"], [("0", "0"), ("1", "1")]))
            t["OperationGroup"].value = group
            t.cutpoint = c["length"] // 2
            return t
        source = self.mobs[c["source"]].create_source_clip(slot_id=1, start=c["start"], length=c["length"])
        for key, length, kind in (("fadeIn", "FadeInLength", "FadeInType"), ("fadeOut", "FadeOutLength", "FadeOutType")):
            if key in c:
                source[length].value = c[key][0]
                source[kind].value = "FadeLinearPower" if c[key][1] == "power" else "FadeLinearAmp"
        if "gain" not in c:
            return source
        group = f.create.OperationGroup(self.gain, c["length"], media_kind="sound")
        group.segments.append(source)
        group.parameters.append(self.varying(self.amplitude, "linear", c["gain"]))
        return group

    def write(self, name, description):
        f = self.f
        for medium, level in MEDIA.items():
            self.mobs[medium] = media_master(f, out, medium, level=level)
        # Compositions and their tracks are made before what they hold, which names them.
        for mob in description["mobs"]:
            made = f.create.CompositionMob(mob)
            made.usage = "Usage_LowerLevel"
            f.content.mobs.append(made)
            sound_track(f, made, 1, [])
            self.mobs[mob] = made
        for mob, components in description["mobs"].items():
            for c in components:
                self.mobs[mob].slots[0].segment.components.append(self.component(c))
        top = f.create.CompositionMob(name)
        top.usage = "Usage_TopLevel"
        f.content.mobs.append(top)
        for slot_id, track in enumerate(description["tracks"], 1):
            sound_track(f, top, slot_id, [self.component(c) for c in track["components"]])


def tracks(clips):
    # Each track's clips after a filler that puts them in a window of their own.
    return [{"components": [fill(1 + i * WINDOW)] + list(c)} for i, c in enumerate(clips)]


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

for name, description in files.items():
    with aaf2.open(out + "/" + name, "w") as f:
        Writer(f).write(name, description)
levels = {name: MEDIA[name] / 32768 for name in MEDIA}
with open(out + "/deep-nests.json", "w") as described:
    json.dump({"media": levels, "window": WINDOW, "files": files}, described, indent=1)
print("ok")
