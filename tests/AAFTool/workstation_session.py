#!/usr/bin/python3
"""Writes, with pyaaf2 (on PYTHONPATH), sessions shaped as a digital audio
workstation exports them into the folder given as the only argument: 30 fps
over 48 kHz media, clips of recordings on a mono or a multichannel track, and
edit fragments and fades rendered from the timeline at their place in it (file
mobs over the session's tape).
Each medium is also written beside them as a silent WAVE file. Prints the
file names."""
import struct
import sys

import aaf2

FRAME = 1600


def wave(samples):
    fmt = struct.pack("<HHIIHH", 1, 1, 48000, 144000, 3, 24)
    return b"RIFF" + struct.pack("<I", 36 + samples * 3) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + \
        b"data" + struct.pack("<I", samples * 3)


def clip(name, length, start, media_frames):
    return ("clip", name, length, start, media_frames * FRAME, 0)


def fragment(name="Sample accurate edit", moved=0):
    # `moved`: frames the edit was moved by after the fragment was rendered.
    return ("fragment", name, 1, 0, FRAME + 1, moved)


def fade(length, name="Fade "):
    return ("fade", name, length, 1, (length + 2) * FRAME + 1, 0)


COMBINER = "6b46dd7a-132d-4856-ab21-8b751d8462ec"


def session(folder, file_name, layout, channels=None):
    """`channels`: the channel suffixes of a multichannel track, whose clips are
    mono files named by channel ("Take.Lc") that a channel combiner joins; the
    pieces the workstation renders on it name no channel."""
    with aaf2.open(folder + "/" + file_name, "w") as f:
        ident = f.header["IdentificationList"].value[0]
        ident["CompanyName"].value = "Digidesign, Inc."
        ident["ProductName"].value = "ProTools"
        tape = f.create.SourceMob("Session.ptx")
        tape.descriptor = f.create.TapeDescriptor()
        tape_slot = tape.create_empty_sequence_slot(30, slot_id=1, media_kind="sound")
        tape_slot.segment.components.append(f.create.SourceClip(length=2592000, media_kind="sound"))
        f.content.mobs.append(tape)
        composition = f.create.CompositionMob("Session")
        composition.usage = "Usage_TopLevel"
        f.content.mobs.append(composition)
        sequence = f.create.Sequence(media_kind="sound")
        track = f.create.TimelineMobSlot(slot_id=3, edit_rate=30)
        track.segment = sequence
        composition.slots.append(track)
        if channels:
            combiner = f.create.OperationDef(COMBINER, "Audio Channel Combiner", "")
            combiner.media_kind = "sound"
            combiner.number_inputs = -1
            f.dictionary.register_def(combiner)
        at = 0
        for kind, name, length, start, samples, moved in layout:
            # A rendered piece's media starts `start` frames before the place it was rendered at.
            tape_start = 0 if kind == "clip" else at - start + moved
            clips = []
            for k, channel in enumerate(channels or [None]):
                # The workstation's own file names say no channel.
                medium = "%s-%d%s.wav" % (file_name[:-4], at, "-%d" % k if channel else "")
                with open(folder + "/" + medium, "wb") as out:
                    out.write(wave(samples) + bytes(samples * 3))
                source = f.create.SourceMob(medium)
                descriptor = f.create.WAVEDescriptor()
                descriptor["SampleRate"].value = 48000
                descriptor["Length"].value = samples
                descriptor["Summary"].value = wave(samples)
                locator = f.create.NetworkLocator()
                locator["URLString"].value = "file:///Volumes/Session/Audio Files/" + medium
                descriptor["Locator"].append(locator)
                source.descriptor = descriptor
                f.content.mobs.append(source)
                source_slot = f.create.TimelineMobSlot(slot_id=1, edit_rate=30)
                source_slot.segment = tape.create_source_clip(slot_id=1, start=tape_start, length=samples // FRAME + 1)
                source.slots.append(source_slot)
                master = f.create.MasterMob(name + "." + channel if channel and kind == "clip" else name)
                f.content.mobs.append(master)
                master_slot = f.create.TimelineMobSlot(slot_id=1, edit_rate=30)
                master_slot.segment = source.create_source_clip(slot_id=1, start=0, length=samples // FRAME)
                master.slots.append(master_slot)
                clips.append(master.create_source_clip(slot_id=1, start=start, length=length))
            if channels:
                group = f.create.OperationGroup(combiner, length, media_kind="sound")
                group.segments.extend(clips)
                sequence.components.append(group)
            else:
                sequence.components.append(clips[0])
            at += length
    print(file_name)


folder = sys.argv[1]
# A cross-fade between two clips with media around them; a fade-out after a
# clip that ends where its media ends.
session(folder, "crossfade.aaf", [clip("A", 30, 10, 200), fragment(), fade(10), fragment(), clip("B", 30, 40, 200)])
session(folder, "short.aaf", [clip("Take", 29, 60, 89), fragment(), fade(11), fragment()])
# A fragment whose edit was moved after it was rendered (in another language).
session(folder, "moved.aaf", [clip("A", 30, 10, 200), fragment("Samplegenaue Bearbeitung", moved=69389), clip("B", 30, 40, 200)])
# A 7.1 clip with left and right of centre, its fade-out rendered between two
# fragments, and another 7.1 clip; a 5.1 clip in SMPTE order between two
# fragments; a fragment and a fade after a clip whose channels no name says.
session(folder, "surround.aaf", [clip("Take", 30, 10, 200), fragment(), fade(10), fragment(), clip("Take", 30, 40, 200)],
        ["L", "Lc", "C", "Rc", "R", "Ls", "Rs", "LFE"])
session(folder, "smpte.aaf", [fragment(), clip("Amb", 30, 10, 200), fragment()], ["L", "R", "C", "LFE", "Ls", "Rs"])
session(folder, "unnamed.aaf", [clip("Bed", 30, 10, 200), fragment(), fade(10)], ["1", "2", "3", "4", "5", "6"])
