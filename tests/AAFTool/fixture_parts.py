# Pieces the fixture scripts of this folder build their files from, with the
# pyaaf2 file object they are given.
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
