# Writes, with pyaaf2 (an AAF library independent of ours), projects whose own
# mixer silences every clip: tracks muted, tracks left out for a solo on
# another (one that holds no clip), a track whose one clip is muted, and tracks
# that play only tracks of nested compositions that those compositions' own
# mixers silence.
# Usage: silenced_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import media_master, sound_track  # noqa: E402

out = sys.argv[2]


def project(name, tracks):
    """Tracks of (name, mixer attribute or None, what they hold: "clip", "muted clip" or "nothing")."""
    with aaf2.open(out + "/" + name, "w") as f:
        a = media_master(f, out, "A")
        top = f.create.CompositionMob(name)
        top.usage = "Usage_TopLevel"
        f.content.mobs.append(top)
        for slot_id, (track, attribute, held) in enumerate(tracks, 1):
            if held == "nothing":
                components = [f.create.Filler("sound", 25)]
            elif held == "muted clip":
                # Silence chosen over the clip: the editor's muted clip.
                chosen = f.create.Selector(media_kind="sound")
                chosen.length = 25
                chosen["Selected"].value = f.create.Filler("sound", 25)
                chosen["Alternates"].append(a.create_source_clip(slot_id=1, start=0, length=25))
                components = [chosen]
            else:
                components = [a.create_source_clip(slot_id=1, start=0, length=25)]
            slot = sound_track(f, top, slot_id, components)
            slot.name = track
            if attribute:
                slot["TimelineMobAttributeList"].append(f.create.TaggedValue(attribute, 1))



def nested(name, tracks):
    """Top tracks of (name, the nest's tracks as (name, mixer attribute or None)): each plays the
    nest's first track, silenced by the nest's own mixer."""
    with aaf2.open(out + "/" + name, "w") as f:
        a = media_master(f, out, "A")
        top = f.create.CompositionMob(name)
        top.usage = "Usage_TopLevel"
        f.content.mobs.append(top)
        for slot_id, (track, nest_name, nest_tracks) in enumerate(tracks, 1):
            nest = f.create.CompositionMob(nest_name)
            nest.usage = "Usage_LowerLevel"
            f.content.mobs.append(nest)
            for inner_id, (inner, attribute) in enumerate(nest_tracks, 1):
                inner_slot = sound_track(f, nest, inner_id, [a.create_source_clip(slot_id=1, start=0, length=25)])
                inner_slot.name = inner
                if attribute:
                    inner_slot["TimelineMobAttributeList"].append(f.create.TaggedValue(attribute, 1))
            slot = sound_track(f, top, slot_id, [nest.create_source_clip(slot_id=1, start=0, length=25)])
            slot.name = track


project("muted.aaf", [("Dialog", "AudioMixerCompMute", "clip"), ("Music", "AudioMixerCompMute", "clip")])
project("soloed.aaf", [("Dialog", None, "clip"), ("Music", "AudioMixerCompMute", "clip"),
                       ("FX", "AudioMixerCompSolo", "nothing")])
project("muted-clips.aaf", [("Dialog", None, "muted clip"), ("Music", "AudioMixerCompMute", "clip")])
nested("nest-silenced.aaf", [("Dialog", "Booth", [("Mic", "AudioMixerCompMute")]),
                             ("Music", "Band", [("Bass", None), ("Drums", "AudioMixerCompSolo")])])
print("ok")
