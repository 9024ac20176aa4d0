# Writes, with pyaaf2 (an AAF library independent of ours), the files the
# channel and level tests read: multichannel clips as a workstation and a
# picture editor lay them, channels named along the source chain, levels of
# clips edited in from a bin, essence groups and clips over nested clips.
# External media is written beside them as WAVE files.
# Usage: channel_fixtures.py PYAAF2_SOURCE OUTPUT_FOLDER
import struct
import sys

sys.path.insert(0, sys.argv[1])
import aaf2  # noqa: E402
from fixture_parts import gain_definitions, sound_track as track  # noqa: E402

out = sys.argv[2]
RATE = 48000
UNIT = RATE // 25
COMBINER = "6b46dd7a-132d-4856-ab21-8b751d8462ec"


def wave_header(channels, frames, rate=RATE):
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + frames * channels * 2) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + \
        b"data" + struct.pack("<I", frames * channels * 2)


def file_mob(f, name, channels=1, units=100, rate=RATE):
    """A file mob over an external WAVE file written beside the AAF file."""
    frames = units * rate // 25
    with open(out + "/" + name, "wb") as w:
        w.write(wave_header(channels, frames, rate) + bytes(frames * channels * 2))
    mob = f.create.SourceMob(name)
    descriptor = f.create.WAVEDescriptor()
    descriptor["SampleRate"].value = rate
    descriptor["Length"].value = frames
    descriptor["Summary"].value = wave_header(channels, frames, rate)
    locator = f.create.NetworkLocator()
    locator["URLString"].value = "file:///Volumes/Gone/" + name
    descriptor["Locator"].append(locator)
    mob.descriptor = descriptor
    slot = mob.create_timeline_slot(25, 1)
    slot["PhysicalTrackNumber"].value = 1
    slot.segment = f.create.SourceClip(length=units, media_kind="sound")
    f.content.mobs.append(mob)
    return mob


def master_mob(f, name, sources, physical=None, channel_ids=None, units=100):
    """A master mob with a slot per (file mob, its slot); track numbers and
    ChannelIDs on its slots' clips where given."""
    mob = f.create.MasterMob(name)
    f.content.mobs.append(mob)
    for k, source in enumerate(sources):
        slot = mob.create_timeline_slot(25, k + 1)
        if physical:
            slot["PhysicalTrackNumber"].value = physical[k]
        clip = source.create_source_clip(slot_id=1, start=0, length=units)
        if channel_ids:
            clip["ChannelIDs"].value = [channel_ids[k]]
        slot.segment = clip
    return mob


def identify(f, company, product):
    ident = f.header["IdentificationList"].value[0]
    ident["CompanyName"].value = company
    ident["ProductName"].value = product


def composition(f, name, usage="Usage_TopLevel"):
    mob = f.create.CompositionMob(name)
    mob.usage = usage
    f.content.mobs.append(mob)
    return mob


def combiner(f):
    definition = f.create.OperationDef(COMBINER, "Audio Channel Combiner", "")
    definition.media_kind = "sound"
    definition.number_inputs = -1
    f.dictionary.register_def(definition)
    return definition


def combined(f, definition, masters, length, start=0):
    group = f.create.OperationGroup(definition, length, media_kind="sound")
    for master in masters:
        group.segments.append(master.create_source_clip(slot_id=1, start=start, length=length))
    return group


def gained(f, definitions, value, segment):
    group = f.create.OperationGroup(definitions[0], segment.length, media_kind="sound")
    group.segments.append(segment)
    group.parameters.append(f.create.ConstantValue(definitions[1], aaf2.rational.AAFRational(value)))
    return group


def multichannel(f, definition, prefix, suffixes, length=20):
    masters = [master_mob(f, prefix + s, [file_mob(f, (prefix + s).replace(" ", "_") + ".wav")]) for s in suffixes]
    return combined(f, definition, masters, length)


# A workstation's multichannel clips as mono files named by channel, in film
# order and in other layouts, and one whose files are not named by channel.
with aaf2.open(out + "/workstation-surround.aaf", "w") as f:
    identify(f, "Digidesign, Inc.", "ProTools")
    definition = combiner(f)
    comp = composition(f, "Surround")
    track(f, comp, 1, [multichannel(f, definition, "Amb.", ["L", "C", "R", "Ls", "Rs", "LFE"])])
    track(f, comp, 2, [multichannel(f, definition, "Mx.", ["L", "Lc", "C", "Rc", "R", "Ls", "Rs", "LFE"])])
    track(f, comp, 3, [multichannel(f, definition, "Wd.", ["L", "C", "R", "Lss", "Rss", "Lsr", "Rsr", "LFE"])])
    track(f, comp, 4, [multichannel(f, definition, "Bed ", ["1", "2", "3", "4", "5", "6"])])
    track(f, comp, 5, [multichannel(f, definition, "Fx_", ["Lt", "Rt"])])

# The same unnamed channels from an application whose order is not known.
with aaf2.open(out + "/editor-surround.aaf", "w") as f:
    identify(f, "Some Company", "Some Editor")
    definition = combiner(f)
    comp = composition(f, "Surround")
    track(f, comp, 1, [multichannel(f, definition, "Bed ", ["1", "2", "3", "4", "5", "6"])])
    track(f, comp, 2, [multichannel(f, definition, "Dx.", ["R", "L", "LFE", "C", "Rs", "Ls"])])

# A picture editor's 5.1 source over six mono tracks: each track plays a
# master slot (numbered 3 to 8) whose clip names the file's channel.
with aaf2.open(out + "/master-channels.aaf", "w") as f:
    six = file_mob(f, "six.wav", channels=6)
    master = master_mob(f, "Six", [six] * 6, physical=[3, 4, 5, 6, 7, 8], channel_ids=[1, 2, 3, 4, 5, 6])
    comp = composition(f, "Cut")
    for k in range(6):
        track(f, comp, k + 1, [master.create_source_clip(slot_id=k + 1, start=5, length=20)])

# The same over a file in film order whose master slots name their channels
# ("Bed.L", "Bed.C", ...), as our exports and workstations name them.
with aaf2.open(out + "/named-master-slots.aaf", "w") as f:
    six = file_mob(f, "film.wav", channels=6)
    master = master_mob(f, "Bed", [six] * 6, physical=[1, 2, 3, 4, 5, 6], channel_ids=[1, 2, 3, 4, 5, 6])
    for slot, suffix in zip(master.slots, ["L", "C", "R", "Ls", "Rs", "LFE"]):
        slot["SlotName"].value = "Bed." + suffix
    comp = composition(f, "Cut")
    for k in range(6):
        track(f, comp, k + 1, [master.create_source_clip(slot_id=k + 1, start=5, length=20)])

# ChannelIDs at two hops: a clip names channel 5 of a master track that plays
# channels 1 to 6 of a 6-channel file, channel 1 of one that plays a stereo
# file swapped (2, 1), all of the swapped track, and channel 3 of it.
with aaf2.open(out + "/composed-channel-ids.aaf", "w") as f:
    def listed(name, source, ids):
        mob = f.create.MasterMob(name)
        f.content.mobs.append(mob)
        slot = mob.create_timeline_slot(25, 1)
        slot.segment = source.create_source_clip(slot_id=1, start=0, length=100)
        slot.segment["ChannelIDs"].value = ids
        return mob

    six = listed("Six", file_mob(f, "six.wav", channels=6), [1, 2, 3, 4, 5, 6])
    swapped = listed("Swapped", file_mob(f, "swapped.wav", channels=2), [2, 1])
    comp = composition(f, "Cut")
    for k, (master, ids) in enumerate(((six, [5]), (swapped, [1]), (swapped, None), (swapped, [3]))):
        clip = master.create_source_clip(slot_id=1, start=0, length=20)
        if ids:
            clip["ChannelIDs"].value = ids
        track(f, comp, k + 1, [clip])

# Layouts other than 5.1: a 7.1 file over eight mono tracks, each playing a
# master slot whose clip names the file's channel, and clips of mono files a
# channel combiner joins, named LCR, quad, LCRS, 5.0 and 6.1, and one with a
# top surround among named channels.
with aaf2.open(out + "/layouts.aaf", "w") as f:
    eight = file_mob(f, "eight.wav", channels=8)
    master = master_mob(f, "Eight", [eight] * 8, physical=list(range(1, 9)), channel_ids=list(range(1, 9)))
    comp = composition(f, "Cut")
    for k in range(8):
        track(f, comp, k + 1, [master.create_source_clip(slot_id=k + 1, start=5, length=20)])
    definition = combiner(f)
    for k, (prefix, suffixes) in enumerate((("Lcr.", ["L", "C", "R"]), ("Quad.", ["L", "R", "Ls", "Rs"]),
                                            ("Lcrs.", ["L", "C", "R", "S"]), ("Five.", ["L", "C", "R", "Ls", "Rs"]),
                                            ("Six1.", ["L", "C", "R", "Ls", "Cs", "Rs", "LFE"]),
                                            ("Top.", ["L", "C", "R", "Ts"]))):
        track(f, comp, k + 9, [multichannel(f, definition, prefix, suffixes)])

# A stereo file behind a master clip of one track numbered 1 (over a file
# track numbered 1): both channels.
with aaf2.open(out + "/single-track-stereo.aaf", "w") as f:
    stereo = file_mob(f, "stereo.wav", channels=2)
    master = master_mob(f, "Stereo", [stereo], physical=[1])
    comp = composition(f, "Cut")
    track(f, comp, 1, [master.create_source_clip(slot_id=1, start=0, length=20)])

# Clips edited in from bin clips that carry a level (an adjusted clip at +6 dB,
# a subclip at +10 dB) carry their own: +6 dB again, +2 dB; through a lower
# level composition or one without usage the levels multiply.
with aaf2.open(out + "/bin-levels.aaf", "w") as f:
    definitions = gain_definitions(f)
    line = master_mob(f, "Line", [file_mob(f, "line.wav")])
    inner = {}
    for name, usage, value in (("Adjusted", "Usage_AdjustedClip", "19953/10000"), ("Sub", "Usage_SubClip", "31623/10000"),
                               ("Lower", "Usage_LowerLevel", "1/2"), ("Plain", None, "1/2")):
        mob = composition(f, name, usage) if usage else f.create.CompositionMob(name)
        if not usage:
            f.content.mobs.append(mob)
        track(f, mob, 1, [gained(f, definitions, value, line.create_source_clip(slot_id=1, start=0, length=50))])
        inner[name] = mob
    comp = composition(f, "Cut")
    for k, (name, value) in enumerate((("Adjusted", "19953/10000"), ("Sub", "12589/10000"), ("Lower", "2"), ("Plain", "2"))):
        track(f, comp, k + 1, [gained(f, definitions, value, inner[name].create_source_clip(slot_id=1, start=10, length=20))])


def essence_group(f, choices, length):
    group = f.create.EssenceGroup()
    group["DataDefinition"].value = f.dictionary.lookup_datadef("sound")
    group["Length"].value = length
    for choice in choices:
        group["Choices"].append(choice)
    return group


# A master slot holding a proxy at 22.05 kHz and the full-rate file, and a
# composition segment holding a choice of picture (unresolvable) and a clip.
with aaf2.open(out + "/essence-groups.aaf", "w") as f:
    proxy = file_mob(f, "proxy.wav", rate=22050)
    full = file_mob(f, "full.wav")
    master = f.create.MasterMob("Take")
    f.content.mobs.append(master)
    slot = master.create_timeline_slot(25, 1)
    slot.segment = essence_group(f, [proxy.create_source_clip(slot_id=1, start=0, length=100),
                                     full.create_source_clip(slot_id=1, start=0, length=100)], 100)
    other = master_mob(f, "Other", [file_mob(f, "other.wav")])
    offline = f.create.SourceClip(media_kind="sound", length=20)
    offline["SourceID"].value = aaf2.mobid.MobID.new()
    offline["SourceMobSlotID"].value = 1
    comp = composition(f, "Cut")
    track(f, comp, 1, [master.create_source_clip(slot_id=1, start=10, length=20)])
    track(f, comp, 2, [essence_group(f, [offline, other.create_source_clip(slot_id=1, start=0, length=20)], 20)])


# Essence groups in a file that holds one medium at each rate: the first choice
# plays, whichever rate it has.
for name, rates in (("essence-tie-full-first.aaf", (48000, 22050)), ("essence-tie-proxy-first.aaf", (22050, 48000))):
    with aaf2.open(out + "/" + name, "w") as f:
        choices = [file_mob(f, ("full" if rate == RATE else "proxy") + ".wav", rate=rate) for rate in rates]
        master = f.create.MasterMob("Take")
        f.content.mobs.append(master)
        slot = master.create_timeline_slot(25, 1)
        slot.segment = essence_group(f, [c.create_source_clip(slot_id=1, start=0, length=100) for c in choices], 100)
        track(f, composition(f, "Cut"), 1, [master.create_source_clip(slot_id=1, start=10, length=20)])


def extensible_header(channels, frames, mask, rate=RATE):
    """A WAVE_FORMAT_EXTENSIBLE header whose channel mask names the speakers."""
    pcm = bytes.fromhex("0100000000001000800000aa00389b71")
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * channels * 2, channels * 2, 16, 22, 16, mask) + pcm
    return b"RIFF" + struct.pack("<I", 60 + frames * channels * 2) + b"WAVE" + b"fmt " + struct.pack("<I", 40) + fmt + \
        b"data" + struct.pack("<I", frames * channels * 2)


def pcm_descriptor(f, channels, assignment, units=100):
    """A sound descriptor of the file's PCM, with a channel assignment."""
    descriptor = f.create.PCMDescriptor()
    descriptor["SampleRate"].value = RATE
    descriptor["Length"].value = units * RATE // 25
    descriptor["AudioSamplingRate"].value = RATE
    descriptor["Channels"].value = channels
    descriptor["QuantizationBits"].value = 16
    descriptor["BlockAlign"].value = channels * 2
    descriptor["AverageBPS"].value = RATE * channels * 2
    descriptor["ChannelAssignment"].value = aaf2.auid.AUID(assignment)
    return descriptor


# One multichannel file a clip plays whole, its descriptor saying what each
# channel is: WAVE masks of 5.1 over side surrounds, of 5.0 with a back
# centre and of 7.1 with left and right of centre, a mask naming fewer
# speakers than the file has channels, and a sound descriptor's cinema
# channel configuration (5.1 with hearing and visually impaired tracks).
with aaf2.open(out + "/assigned-channels.aaf", "w") as f:
    comp = composition(f, "Cut")
    cases = (("side51", 6, 0x60F), ("back50", 6, 0x707), ("centre71", 8, 0xFF), ("short", 6, 0x3), ("label51", 8, None))
    for k, (name, channels, mask) in enumerate(cases):
        source = file_mob(f, name + ".wav", channels=channels)
        if mask is None:
            locator = source.descriptor["Locator"].value[0]
            source.descriptor = pcm_descriptor(f, channels, "04020210-0301-0100-060e-2b340401010d")
            source.descriptor["Locator"].append(f.create.NetworkLocator())
            source.descriptor["Locator"].value[0]["URLString"].value = locator["URLString"].value
        else:
            source.descriptor["Summary"].value = extensible_header(channels, 100 * RATE // 25, mask)
        master = master_mob(f, name, [source])
        track(f, comp, k + 1, [master.create_source_clip(slot_id=1, start=0, length=20)])

# A clip over a nested composition whose track holds a clip, silence and a
# clip under a gain: the outer clip (faded in and out) plays each inner clip
# where it lies, nothing over the silence.
with aaf2.open(out + "/across-nested.aaf", "w") as f:
    definitions = gain_definitions(f)
    first = master_mob(f, "First", [file_mob(f, "first.wav")])
    second = master_mob(f, "Second", [file_mob(f, "second.wav")])
    inner = composition(f, "Inner", "Usage_LowerLevel")
    track(f, inner, 1, [first.create_source_clip(slot_id=1, start=0, length=10), f.create.Filler("sound", 5),
                        gained(f, definitions, "1/2", second.create_source_clip(slot_id=1, start=20, length=10))])
    comp = composition(f, "Cut")
    clip = inner.create_source_clip(slot_id=1, start=4, length=20)
    clip["FadeInLength"].value = 2
    clip["FadeInType"].value = "FadeLinearAmp"
    clip["FadeOutLength"].value = 3
    clip["FadeOutType"].value = "FadeLinearAmp"
    track(f, comp, 1, [f.create.Filler("sound", 5), clip])

print("ok")
