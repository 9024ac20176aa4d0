#!/usr/bin/python3
"""Writes compound files that break the format's rules, one per case, byte by
byte, into the folder given as the only argument; prints the case names."""
import os
import struct
import sys

FREE, END, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def header(shift=9, major=3, fat=1, first_dir=1, mini_start=END, mini_count=0, difat_start=END, difat_count=0,
           difat=(0,), dir_count=0):
    h = bytearray(512)
    h[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
    struct.pack_into("<HHHHH", h, 24, 0x3E, major, 0xFFFE, shift, 6)
    struct.pack_into("<IIIIIIIII", h, 40, dir_count, fat, first_dir, 0, 4096, mini_start, mini_count, difat_start,
                     difat_count)
    entries = list(difat) + [FREE] * (109 - len(difat))
    struct.pack_into("<109I", h, 76, *entries)
    return h


def entry(name, kind, child=NOSTREAM, left=NOSTREAM, right=NOSTREAM, start=END, size=0):
    e = bytearray(128)
    raw = name.encode("utf-16-le", "surrogatepass") + b"\0\0"
    e[0:len(raw)] = raw[:64]
    struct.pack_into("<HBB", e, 64, min(len(raw), 64), kind, 1)
    struct.pack_into("<III", e, 68, left, right, child)
    struct.pack_into("<IQ", e, 116, start, size)
    return e


def sector(words, size=512):
    s = bytearray(size)
    for i, w in enumerate(words):
        struct.pack_into("<I", s, 4 * i, w)
    for i in range(len(words), size // 4):
        struct.pack_into("<I", s, 4 * i, FREE)
    return s


def directory(*entries, size=512):
    d = bytearray()
    for e in entries:
        d += e
    while len(d) % size:
        d += entry("", 0)
    return d


def valid(fat_chain=None, stream_entry=None, root=None, major=3):
    # Sector 0 FAT, 1 directory, 2..9 one 4096-byte stream.
    fat = fat_chain or [FATSECT, END, 3, 4, 5, 6, 7, 8, 9, END]
    d = directory(root or entry("Root Entry", 5, child=1), stream_entry or entry("s", 2, start=2, size=4096))
    return bytes(header(major=major)) + bytes(sector(fat)) + bytes(d) + bytes(4096)


def cases(out):
    files = {}
    base = valid()
    files["truncated"] = base[:1200]
    files["fat-cycle"] = valid(fat_chain=[FATSECT, END, 3, 4, 5, 2, 7, 8, 9, END])
    h = header(fat=200, difat=[0] * 109, difat_start=10, difat_count=2)
    difat = sector([0] * 127 + [10])
    files["difat-cycle"] = bytes(h) + base[512:] + bytes(difat)
    # A 200-byte stream in the mini stream whose mini chain loops.
    root = entry("Root Entry", 5, child=1, start=2, size=512)
    small = entry("s", 2, start=0, size=200)
    mini_fat = sector([1, 0])
    h = header(mini_start=3, mini_count=1)
    files["minifat-cycle"] = bytes(h) + bytes(sector([FATSECT, END, END, END])) + bytes(directory(root, small)) + \
        bytes(512) + bytes(mini_fat)
    files["directory-cycle"] = bytes(header()) + bytes(sector([FATSECT, END, 3, 4, 5, 6, 7, 8, 9, END])) + \
        bytes(directory(entry("Root Entry", 5, child=1), entry("a", 2, right=2, start=2, size=4096),
                        entry("b", 1, left=1))) + bytes(4096)
    files["directory-self"] = valid(stream_entry=entry("s", 2, left=1, start=2, size=4096))
    files["sector-shift-31"] = bytes(header(shift=31)) + base[512:]
    # Version 4 is read with 512- or 4096-byte sectors, version 3 with 512 only;
    # version 4 keeps 64-bit stream sizes whatever its sectors.
    files["version-4-sector-shift-10"] = bytes(header(shift=10, major=4)) + base[512:]
    files["version-3-sector-shift-12"] = bytes(header(shift=12, major=3)) + base[512:]
    files["version-5"] = bytes(header(major=5)) + base[512:]
    files["version-4-512-stream-size-2^32+4096"] = valid(stream_entry=entry("s", 2, start=2, size=(1 << 32) + 4096),
                                                         major=4)
    files["fat-sectors-2^32-1"] = bytes(header(fat=0xFFFFFFFF)) + base[512:]
    files["stream-size-2^32-1"] = valid(stream_entry=entry("s", 2, start=2, size=(1 << 32) - 1))
    files["stream-past-the-end"] = valid(stream_entry=entry("s", 2, start=2, size=40960))
    files["sector-outside"] = valid(fat_chain=[FATSECT, END, 3, 4, 5, 6, 7, 8, 900000, END])
    files["child-outside"] = valid(root=entry("Root Entry", 5, child=70000))
    files["name-length-200"] = valid(stream_entry=bytes(entry("s", 2, start=2, size=4096)[:64]) +
                                     struct.pack("<H", 200) + bytes(entry("s", 2, start=2, size=4096)[66:]))
    files["lone-surrogate-name"] = valid(stream_entry=entry("\ud800x", 2, start=2, size=4096))
    files["no-root"] = valid(root=entry("Root Entry", 1, child=1))
    files["not-a-compound-file"] = b"RIFF" + bytes(1020)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    # A directory chain of one sector more than 2^21 entries (the bound the test reads it under), in a sparse
    # 4096-byte sector file.
    dir_sectors = (1 << 21) // 32 + 1
    fat_sectors = (dir_sectors + 64 + 1023) // 1024
    path = os.path.join(out, "too-many-entries")
    with open(path, "wb") as f:
        f.write(header(shift=12, major=4, fat=fat_sectors, first_dir=fat_sectors, difat=list(range(fat_sectors)),
                       dir_count=dir_sectors))
        f.write(bytes(4096 - 512))
        fat = [FATSECT] * fat_sectors + [fat_sectors + i + 1 for i in range(dir_sectors - 1)] + [END]
        for i in range(fat_sectors):
            f.write(sector(fat[i * 1024:(i + 1) * 1024], 4096))
        f.write(directory(entry("Root Entry", 5), size=4096))
        f.truncate(4096 * (1 + fat_sectors + dir_sectors))
    files["too-many-entries"] = None
    print("\n".join(files))


if __name__ == "__main__":
    cases(sys.argv[1])
