# Pieces the fixture scripts of this folder build their files from, with the
# pyaaf2 file object they are given.
import struct

RATE = 48000
LEVEL = 8192
GAIN = "9d2ea894-0968-11d3-8a38-0050040ef7d2"
AMPLITUDE = "e4962321-2267-11d3-8a4c-0050040ef7d2"


def sound_track(f, mob, slot_id, components, edit_rate=25):
    """A timeline track of the mob holding a sound sequence of the components."""
    slot = mob.create_timeline_slot(edit_rate, slot_id)
    sequence = f.create.Sequence(media_kind="sound")
    for c in components:
        sequence.components.append(c)
    slot.segment = sequence
    return slot


def gain_definitions(f):
    """The effects protocol's mono gain and its amplitude parameter, registered."""
    gain = f.create.OperationDef(GAIN, "Mono Audio Gain", "")
    gain.media_kind = "sound"
    gain.number_inputs = 1
    f.dictionary.register_def(gain)
    amplitude = f.create.ParameterDef(AMPLITUDE, "Amplitude", "", "Rational")
    f.dictionary.register_def(amplitude)
    return gain, amplitude


def wave_header(frames):
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + frames * 2) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + \
        b"data" + struct.pack("<I", frames * 2)


def media_master(f, folder, name, edit_rate=25, seconds=10, level=LEVEL):
    """A master mob over a file mob over a WAVE file of a steady level in `folder`, beside the AAF file."""
    frames = seconds * RATE
    with open(folder + "/" + name + ".wav", "wb") as w:
        w.write(wave_header(frames) + struct.pack("<h", level) * frames)
    source = f.create.SourceMob(name + ".wav")
    descriptor = f.create.WAVEDescriptor()
    descriptor["SampleRate"].value = RATE
    descriptor["Length"].value = frames
    descriptor["Summary"].value = wave_header(frames)
    locator = f.create.NetworkLocator()
    locator["URLString"].value = "file:///Volumes/Gone/" + name + ".wav"
    descriptor["Locator"].append(locator)
    source.descriptor = descriptor
    slot = source.create_timeline_slot(RATE, 1)
    slot.segment = f.create.SourceClip(length=frames, media_kind="sound")
    f.content.mobs.append(source)
    mob = f.create.MasterMob(name)
    f.content.mobs.append(mob)
    units = seconds * edit_rate
    mob.create_timeline_slot(edit_rate, 1).segment = source.create_source_clip(slot_id=1, start=0, length=frames)
    mob.slots[0].segment.length = units
    return mob
