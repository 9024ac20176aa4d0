# Writes, with pyaaf2 (an AAF library independent of ours), clips that play the
# two tracks of a nest as their two channels (MonoSourceSlotIDs), each track
# described as plain data in "deep-nests.json" so that a test holds what the
# object model plays of each channel beside what our reader makes of it: one
# channel's track with a filler (a gap), a cut beside a gap, a dissolve beside a
# gap, the nest's own mixer muting one track, and the left one silent instead;
# and one channel alone of a 5.1 nest's six, each of L, C, Ls, Rs and LFE.
# Each top track plays its clip after a filler of its own.
# Usage: stereo_nest_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import json
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from described_compositions import MEDIA, WINDOW, Writer, clip, dissolve, fill  # noqa: E402
from fixture_parts import media_master, sound_track  # noqa: E402

out = sys.argv[2]

# Each case: the nest's left and right tracks, and which of them its mixer mutes.
CASES = {
    "gap": ([clip("A", 0, 90)], [clip("B", 0, 30), fill(30), clip("B", 60, 30)], None),
    "cut beside a gap": ([clip("A", 0, 90)], [clip("B", 0, 30), clip("C", 0, 20), fill(40)], None),
    "dissolve beside a gap": ([clip("A", 0, 50), dissolve(20), clip("D", 0, 60)], [clip("B", 0, 25), fill(65)], None),
    "muted partner": ([clip("A", 0, 90)], [clip("B", 0, 90)], 2),
    "left gap": ([fill(40), clip("A", 0, 50)], [clip("B", 0, 90)], None),
}

described = {"media": {name: level / 32768 for name, level in MEDIA.items()}, "cases": []}
with aaf2.open(out + "/stereo-nests.aaf", "w") as f:
    writer = Writer(f, out)
    for medium, level in MEDIA.items():
        writer.mobs[medium] = media_master(f, out, medium, level=level)
    top = f.create.CompositionMob("Stereo nests")
    top.usage = "Usage_TopLevel"
    f.content.mobs.append(top)
    for slot_id, (name, (left, right, muted)) in enumerate(CASES.items(), 1):
        nest = f.create.CompositionMob(name)
        nest.usage = "Usage_LowerLevel"
        f.content.mobs.append(nest)
        for inner_id, components in enumerate((left, right), 1):
            inner = sound_track(f, nest, inner_id, [writer.component(c) for c in components])
            inner.name = ("L", "R")[inner_id - 1]
            if muted == inner_id:
                inner["TimelineMobAttributeList"].append(f.create.TaggedValue("AudioMixerCompMute", 1))
        stereo = nest.create_source_clip(slot_id=1, start=0, length=90)
        stereo["MonoSourceSlotIDs"].value = [1, 2]
        start = 1 + (slot_id - 1) * WINDOW
        sound_track(f, top, slot_id, [f.create.Filler("sound", start), stereo])
        described["cases"].append({"name": name, "start": start, "length": 90,
                                   "left": [] if muted == 1 else left, "right": [] if muted == 2 else right})
    # A clip of all six tracks of a 5.1 nest of which one alone plays: the channel is
    # heard where the stereo render folds that channel of a whole 5.1 clip.
    layout = ("L", "R", "C", "LFE", "Ls", "Rs")
    described["wide"] = []
    for case, (filled, left, right) in enumerate((("L", 1, 0), ("C", 0.5 ** 0.5, 0.5 ** 0.5), ("Ls", 0.5 ** 0.5, 0),
                                                  ("Rs", 0, 0.5 ** 0.5), ("LFE", 0, 0))):
        slot_id = len(CASES) + 1 + case
        nest = f.create.CompositionMob("5.1 with %s alone" % filled)
        nest.usage = "Usage_LowerLevel"
        f.content.mobs.append(nest)
        components = [clip("A", 0, 90)]
        for inner_id, name in enumerate(layout, 1):
            inner = sound_track(f, nest, inner_id, [writer.component(c) for c in components] if name == filled
                                else [f.create.Filler("sound", 90)])
            inner.name = name
        wide = nest.create_source_clip(slot_id=1, start=0, length=90)
        wide["MonoSourceSlotIDs"].value = list(range(1, len(layout) + 1))
        start = 1 + (slot_id - 1) * WINDOW
        sound_track(f, top, slot_id, [f.create.Filler("sound", start), wide])
        described["wide"].append({"name": filled, "start": start, "length": 90, "components": components,
                                  "left": left, "right": right})
with open(out + "/stereo-nests.json", "w") as f:
    json.dump(described, f, indent=1)
print("ok")
