# Compositions described as plain data (mobs of components, top tracks), and
# their writing with pyaaf2 (an AAF library independent of ours): what the
# fixture scripts of nested compositions share with the model the tests hold
# beside what our reader makes of the files (ObjectModelLevels.h).
import json

import aaf2
from fixture_parts import gain_definitions, media_master, sound_track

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

    def __init__(self, f, out):
        self.f = f
        self.out = out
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
            self.mobs[medium] = media_master(f, self.out, medium, level=level)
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


def write_described(out, files):
    """Each described file into `out`, and the descriptions beside them as "deep-nests.json"."""
    for name, description in files.items():
        with aaf2.open(out + "/" + name, "w") as f:
            Writer(f, out).write(name, description)
    levels = {name: MEDIA[name] / 32768 for name in MEDIA}
    with open(out + "/deep-nests.json", "w") as described:
        json.dump({"media": levels, "window": WINDOW, "files": files}, described, indent=1)
