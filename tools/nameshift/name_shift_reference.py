#!/usr/bin/python3
"""A second, independent implementation of pattern expansion and rule
application for renaming, used to check the application's engine.

Reads one JSON case per line (name, rules, token values, sequence, extension),
writes one JSON result per line. Needs the `regex` module (python3-regex) for
grapheme clusters and Unicode classes.

    name_shift_reference.py cases.jsonl results.jsonl
"""

import json
import sys
import unicodedata

import regex

WHITE_SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
                  + list(range(0x2000, 0x200B)))
SPACE_SEPARATORS = set([0x20, 0xA0, 0x1680, 0x202F, 0x205F, 0x3000] + list(range(0x2000, 0x200B)))
HORIZONTAL = SPACE_SEPARATORS | {0x09}

TOKENS = ["date", "video", "audio", "loudness", "format", "date-iso", "date-dots", "length", "length-s",
          "length-tc", "time", "time-hhmm", "time-hh-mm", "time-hh.mm", "time-hhmmss", "time-5", "time-hhmm-5",
          "time-hh-mm-5", "time-hh.mm-5", "channels", "01"]

VERSION = regex.compile(r"(?<![\p{L}\p{N}])([vV])(\d{1,6})(?![\p{L}\p{N}]|\.\d)")
KEPT_WORDS = {"lufs", "dbtp", "dbfs", "truepeak", "flac", "alac", "aiff", "opus", "vorbis", "prores", "dnxhd",
              "dnxhr", "hevc", "mpeg", "smpte", "rf64", "wave", "tarvello", "fabfilter", "valhalla", "izotope"}


def chars(text):
    return regex.findall(r"\X", text)


def nfd(text):
    return unicodedata.normalize("NFD", text)


def key(character, ignore_case):
    decomposed = nfd(character)
    return nfd(decomposed.casefold()) if ignore_case else decomposed


def canonical_equal(a, b):
    return nfd(a) == nfd(b)


def is_letter(character):
    return unicodedata.category(character[0]).startswith("L")


def is_number(character):
    return unicodedata.category(character[0]).startswith("N")


# ---- search on characters, canonically ----

def keyed(text, ignore_case):
    cs = chars(text)
    return cs, [key(c, ignore_case) for c in cs]


def find_all(keys, needle):
    found, at = [], 0
    while needle and at + len(needle) <= len(keys):
        if keys[at:at + len(needle)] == needle:
            found.append((at, at + len(needle)))
            at += len(needle)
        else:
            at += 1
    return found


def replaced(cs, ranges, replacement):
    out, at = [], 0
    for first, last in ranges:
        out.append("".join(cs[at:first]))
        out.append(replacement)
        at = last
    out.append("".join(cs[at:]))
    return "".join(out)


def replace_all(text, needle, replacement, ignore_case):
    if not needle:
        return text
    cs, keys = keyed(text, ignore_case)
    return replaced(cs, find_all(keys, keyed(needle, ignore_case)[1]), replacement)


def replace_first(text, needle, replacement, ignore_case):
    cs, keys = keyed(text, ignore_case)
    found = find_all(keys, keyed(needle, ignore_case)[1])
    return replaced(cs, found[:1], replacement) if found else text


def replace_last(text, needle, replacement, ignore_case):
    cs, keys = keyed(text, ignore_case)
    n = keyed(needle, ignore_case)[1]
    for at in range(len(keys) - len(n), -1, -1):
        if n and keys[at:at + len(n)] == n:
            return replaced(cs, [(at, at + len(n))], replacement)
    return text


def contains(text, needle, ignore_case):
    keys, n = keyed(text, ignore_case)[1], keyed(needle, ignore_case)[1]
    return bool(n) and any(keys[at:at + len(n)] == n for at in range(len(keys) - len(n) + 1))


def has_prefix(text, prefix):
    keys, p = keyed(text, False)[1], keyed(prefix, False)[1]
    return keys[:len(p)] == p


def has_suffix(text, suffix):
    keys, s = keyed(text, False)[1], keyed(suffix, False)[1]
    return len(s) <= len(keys) and keys[len(keys) - len(s):] == s


def trim_horizontal(text):
    start, end = 0, len(text)
    while start < end and ord(text[start]) in HORIZONTAL:
        start += 1
    while end > start and ord(text[end - 1]) in HORIZONTAL:
        end -= 1
    return text[start:end]


# ---- patterns ----

def numbering_of(word):
    if 0 < len(word) <= 9 and all(c in "0123456789" for c in word):
        return int(word), len(word)
    return None


def padded(value, width):
    return "%0*d" % (width, value)


def parse(text):
    pieces, buffer, cs, at = [], [], chars(text), 0

    def flush():
        if buffer:
            pieces.append(("text", "".join(buffer)))
            buffer.clear()

    while True:
        open_at = next((i for i in range(at, len(cs)) if cs[i] == "{"), None)
        close_at = None if open_at is None else next((i for i in range(open_at + 1, len(cs)) if cs[i] == "}"), None)
        if close_at is None:
            buffer.extend(cs[at:])
            flush()
            return pieces
        buffer.extend(cs[at:open_at])
        word = "".join(cs[open_at + 1:close_at])
        numbering = numbering_of(word)
        flush()
        if numbering:
            pieces.append(("numbering", numbering))
        elif word.lower() in TOKENS and word.lower() != "01":
            pieces.append(("token", word.lower()))
        else:
            pieces.append(("unknown", "".join(cs[open_at:close_at + 1])))
        at = close_at + 1


def expand(text, tokens, sequence):
    if "{" not in chars(text):
        return text, [], []
    out, missing, unknown, numbered = [], [], [], False
    for kind, value in parse(text):
        if kind == "text":
            out.append(value)
        elif kind == "token":
            if tokens.get(value) is not None:
                out.append(tokens[value])
            elif value not in missing:
                missing.append(value)
        elif kind == "unknown":
            out.append(value)
            unknown.append(value)
        else:
            start, width = value
            if numbered:
                written = "{" + padded(start, width) + "}"
                out.append(written)
                unknown.append(written)
            elif sequence is not None:
                out.append(padded(start + sequence, width))
            elif "01" not in missing:
                missing.append("01")
            numbered = True
    return "".join(out), missing, unknown


# ---- spelling, through a fixed table ----

def spelling_separator(character):
    return character in ("_", "-", "(", ")", ".", "[", "]") or ord(character[0]) in WHITE_SPACE


def words_of(text):
    found, word = [], ""
    for c in chars(text):
        if spelling_separator(c):
            if word:
                found.append(word)
            word = ""
        else:
            word += c
    if word:
        found.append(word)
    return found


def near_miss(a, b):
    if a == b:
        return False
    x, y = chars(a), chars(b)
    if len(x) == len(y):
        diff = [i for i in range(len(x)) if x[i] != y[i]]
        return len(diff) == 2 and diff[1] == diff[0] + 1 and x[diff[0]] == y[diff[1]] and x[diff[1]] == y[diff[0]]
    s, t = (x, y) if len(x) < len(y) else (y, x)
    if len(t) - len(s) != 1:
        return False
    i = 0
    while i < len(s) and s[i] == t[i]:
        i += 1
    if t[:i] + t[i + 1:] != s:
        return False
    return (i > 0 and t[i] == t[i - 1]) or (i + 1 < len(t) and t[i] == t[i + 1])


class Spelling:
    def __init__(self, table):
        self.table = table
        self.proposals = {}

    def proposal(self, word):
        if word not in self.proposals:
            answer = self.table.get(word)
            self.proposals[word] = unicodedata.normalize("NFC", answer).lower() if answer is not None else word
        return self.proposals[word]

    def correct_word(self, word, protected):
        w = unicodedata.normalize("NFC", word)
        cs = chars(w)
        if len(cs) < 5 or not all(is_letter(c) for c in cs):
            return word
        low = w.lower()
        if low in protected or low in KEPT_WORDS:
            return word
        up = w.upper()
        low_chars = chars(low)
        cap = low_chars[0].upper() + "".join(low_chars[1:])
        if not (canonical_equal(w, low) or canonical_equal(w, up) or canonical_equal(w, cap)):
            return word
        p = self.proposal(low)
        if p == low or not all(is_letter(c) for c in chars(p)) or not near_miss(low, p) or self.proposal(p) != p:
            return word
        if canonical_equal(w, up):
            return p.upper()
        if canonical_equal(w, cap):
            pc = chars(p)
            return pc[0].upper() + "".join(pc[1:])
        return p

    def correct(self, name, protected_texts):
        protected = {unicodedata.normalize("NFC", w).lower() for t in protected_texts for w in words_of(t)}
        out, word = [], ""
        for c in chars(name):
            if spelling_separator(c):
                if word:
                    out.append(self.correct_word(word, protected))
                word = ""
                out.append(c)
            else:
                word += c
        if word:
            out.append(self.correct_word(word, protected))
        return "".join(out)


# ---- rule application ----

def clean_up(text):
    for pair in ("()", "[]", "( )", "[ ]"):
        text = replace_all(text, pair, "", False)
    out, pending = [], []

    def flush():
        if pending:
            out.append("-" if pending[0] == "-" else "_" if "_" in pending else " ")
            pending.clear()

    for c in chars(text):
        if c == "-":
            if pending and pending[0] != "-":
                flush()
            pending.append(c)
        elif c in ("_", " "):
            if pending and pending[0] == "-":
                flush()
            pending.append(c)
        else:
            flush()
            out.append(c)
    flush()
    cs = chars("".join(out))
    first = 0
    while first < len(cs):
        if cs[first] in ("_", " "):
            first += 1
        elif cs[first] == "-" and not (first + 1 < len(cs) and is_number(cs[first + 1])):
            first += 1
        else:
            break
    last = len(cs)
    while last > first and cs[last - 1] in ("_", " ", "-", "."):
        last -= 1
    return "".join(cs[first:last])


def bump_version(text):
    matches = list(VERSION.finditer(text))
    if not matches:
        return None, "noVersionFound"
    digits = matches[0].group(2)
    if len(matches) > 1 or not all(c in "0123456789" for c in digits):
        return None, "severalVersions"
    m = matches[0]
    return text[:m.start()] + m.group(1) + padded(int(digits) + 1, len(digits)) + text[m.end():], None


def leading_date(text):
    cs = chars(text)
    n = 0
    while n < len(cs) and len(cs[n]) == 1 and cs[n] in "0123456789":
        n += 1
    if n in (6, 8) and n < len(cs) and cs[n] in ("_", "-", ".", " "):
        return "".join(cs[:n])
    return None


def sanitized(text):
    text = "".join("-" if c in "/\\:\0" else c for c in text)
    start, end = 0, len(text)
    while start < end and (text[start] == "." or ord(text[start]) in WHITE_SPACE):
        start += 1
    while end > start and ord(text[end - 1]) in WHITE_SPACE:
        end -= 1
    return text[start:end]


def utf8_length(text):
    return len(text.encode("utf-8"))


def limit_of(given_bytes, extension_bytes):
    room = 239 - extension_bytes if extension_bytes < 207 else 32
    limit = max(given_bytes, max(room, 32))
    if extension_bytes == 0:
        cap = 255
    elif extension_bytes < 251:
        cap = 254 - extension_bytes
    else:
        cap = 3
    return min(limit, cap)


def shorten(text, limit):
    budget, out, used = max(limit - 3, 0), [], 0
    for c in chars(text):
        size = utf8_length(c)
        if used + size > budget:
            break
        out.append(c)
        used += size
    return "".join(out) + "\u2026"


def finish(result, given, extension):
    if canonical_equal(result["name"], given):
        return result
    unfinished = result["name"]
    name = sanitized(unfinished)
    if name != unfinished:
        result["adjustments"].append(["unsafeCharactersReplaced", ""])
    if not name:
        result["name"] = given
        result["adjustments"].append(["emptyKeptOriginal", ""])
        result["addedPrefix"] = ""
        result["addedSuffix"] = ""
        return result
    limit = limit_of(utf8_length(given), utf8_length(extension))
    if utf8_length(name) > limit:
        name = shorten(name, limit)
        result["adjustments"].append(["shortened", ""])
    if canonical_equal(result["addedPrefix"], unfinished):
        result["addedPrefix"] = name
    result["name"] = name
    return result


def apply_rules(rules, given, tokens, sequence, extension, spelling):
    missing, unknown = [], []

    def expanded(text):
        out, m, u = expand(text, tokens, sequence)
        missing.extend(t for t in m if t not in missing)
        unknown.extend(t for t in u if t not in unknown)
        return out

    result = {"name": given, "adjustments": [], "addedPrefix": "", "addedSuffix": ""}
    if rules["mode"] == "rebuild":
        pattern = trim_horizontal(rules["pattern"])
        if not pattern:
            result.update(missing=[], unknown=[])
            return result
        result["name"] = expanded(pattern)
        result.update(missing=missing, unknown=unknown)
        if missing:
            result["name"] = given
            result["adjustments"].append(["missingKeptOriginal", ""])
            return result
        return finish(result, given, extension)

    working = given
    removed = expanded(rules["remove"])
    if removed:
        working = replace_all(working, removed, "", rules["removeIgnoresCase"])
    replacement = ""
    found = expanded(rules["find"])
    if found:
        replacement = expanded(rules["replacement"])
        occurrence = rules["replaceOccurrence"]
        replace = {"all": replace_all, "first": replace_first, "last": replace_last}[occurrence]
        working = replace(working, found, replacement, rules["replaceIgnoresCase"])
    if rules["bumpVersion"]:
        bumped, note = bump_version(working)
        if bumped is None:
            result["adjustments"].append([note, ""])
        else:
            working = bumped
    prefix_expanded = expanded(rules["prefix"])
    suffix_expanded = expanded(rules["suffix"])
    prefix, suffix = prefix_expanded, suffix_expanded
    if prefix and has_prefix(working, prefix):
        result["adjustments"].append(["prefixAlreadyPresent", prefix])
        prefix = ""
    if prefix and contains(rules["prefix"], "{date}", True):
        date = leading_date(working)
        if date is not None:
            result["adjustments"].append(["otherDateAtStart", date])
    if suffix and has_suffix(working, suffix):
        result["adjustments"].append(["suffixAlreadyPresent", suffix])
        suffix = ""
    working = prefix + working + suffix
    if rules["magicCleanup"]:
        working = clean_up(working)
        if rules["correctSpelling"]:
            working = spelling.correct(working, [replacement, prefix_expanded, suffix_expanded])
    result.update(name=working, missing=missing, unknown=unknown, addedPrefix=prefix, addedSuffix=suffix)
    return finish(result, given, extension)


def main():
    cases_path, results_path = sys.argv[1], sys.argv[2]
    spelling = None
    with open(cases_path, encoding="utf-8") as cases, open(results_path, "w", encoding="utf-8") as results:
        for line in cases:
            case = json.loads(line)
            if spelling is None:
                spelling = Spelling(case.get("spelling", {}))
            result = apply_rules(case["rules"], case["name"], case["tokens"], case["sequence"], case["extension"],
                                 spelling)
            results.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
