#!/usr/bin/python3
"""Writes the tables of the Mac text conversion from Debian's unicode-data.

Usage: gen_mac_text_tables.py UnicodeData.txt emoji-test.txt mac_text_tables.cpp

The output defines the tables src/content/mac_text_tables.h declares.

The character map: what each code point from U+0080 up becomes on the Mac, as
Mac OS Roman bytes. The 128 upper bytes come from Python's own "mac_roman"
codec (Apple's table: 0xC6 is the increment sign, 0xDB the euro sign). Every
other character is tried, in this order: its Unicode decomposition (canonical
or compatibility, fully expanded; combining marks left out, so "s with comma
below" is "s" and the ligature "fi" is "fi"), the Latin letter its name is
built on ("LATIN SMALL LETTER L WITH STROKE" is "l"), a plain "-" for a dash
and " " for a space. Format characters (joiners, direction marks, tags), the
variation selectors, combining marks on their own and the C1 controls stand
for nothing on the Mac and are dropped. A code point the tables leave out
becomes "?" at run time.

The emoji trie: every sequence of emoji-test.txt (single emoji, variation
selectors, skin tones, ZWJ sequences, flags, keycaps) as a trie over code
points, each end node naming its short name converted to Mac OS Roman by the
rules above. A character Mac OS Roman has (the copyright, registered and trade
mark signs) is left out on its own and with a variation selector, so it stays
a character.
"""
import codecs
import re
import sys

MAC_ROMAN = {}
for b in range(0x80, 0x100):
    MAC_ROMAN[ord(codecs.decode(bytes([b]), "mac_roman"))] = b

SKIP_CATEGORIES = {"Cf", "Mn", "Me", "Mc", "Cc"}
LATIN_NAME = re.compile(r"^LATIN (SMALL|CAPITAL) LETTER ([A-Z])(?: .*)?$")


def read_unicode_data(path):
    chars = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 6:
                continue
            cp = int(fields[0], 16)
            name, category, decomposition = fields[1], fields[2], fields[5]
            if name.startswith("<") and name.endswith("First>"):
                continue  # ranges (CJK, Hangul, private use) all become "?"
            parts = decomposition.split()
            compat = bool(parts) and parts[0].startswith("<")
            if compat:
                parts = parts[1:]
            chars[cp] = (name, category, [int(p, 16) for p in parts], compat)
    return chars


def build_char_map(chars):
    memo = {}

    def mac_of(cp, depth=0):
        """Mac OS Roman bytes for cp, b"" to drop it, or None for "?"."""
        if cp < 0x80:
            return bytes([cp])
        if cp in MAC_ROMAN:
            return bytes([MAC_ROMAN[cp]])
        if cp in memo:
            return memo[cp]
        memo[cp] = None  # guards against a cycle while this one is worked out
        result = None
        info = chars.get(cp)
        if info and depth < 8:
            name, category, parts, _ = info
            if parts:
                pieces = []
                for p in parts:
                    pcat = chars.get(p, ("", "", [], False))[1]
                    if pcat in ("Mn", "Me", "Mc") and p not in MAC_ROMAN:
                        continue
                    piece = mac_of(p, depth + 1)
                    if piece is None:
                        pieces = None
                        break
                    pieces.append(piece)
                if pieces:
                    result = b"".join(pieces)
            if result is None:
                m = LATIN_NAME.match(name)
                if m:
                    letter = m.group(2)
                    result = (letter.lower() if m.group(1) == "SMALL" else letter).encode()
                elif category == "Pd" or cp == 0x2212:
                    result = b"-"
                elif category == "Zs":
                    result = b" "
                elif category in SKIP_CATEGORIES:
                    result = b""
        if cp in range(0xFE00, 0xFE10) or cp in range(0xE0100, 0xE01F0):
            result = b""
        if result is not None and len(result) > 8:
            result = None
        memo[cp] = result
        return result

    table = {}
    for cp in sorted(chars):
        if cp < 0x80:
            continue
        out = mac_of(cp)
        if out is not None:
            table[cp] = out
    return table, mac_of


def build_compositions(chars, mac_of):
    """(base, mark) pairs whose composed letter the Mac shows differently from
    the base letter alone (e and U+0301 make the Mac's e acute), for text that
    arrives decomposed. Marks of U+0300-U+036F only: the accents Mac OS Roman
    letters carry are all there."""
    pairs = {}
    for cp, (_, _, parts, compat) in chars.items():
        if compat or len(parts) != 2 or not 0x300 <= parts[1] <= 0x36F:
            continue
        composed, base = mac_of(cp), mac_of(parts[0])
        if composed is not None and composed != base:
            pairs[(parts[0], parts[1])] = cp
    return pairs


def write_compositions(f, pairs):
    f.write("const vl_mac_composition vl_mac_compositions[] = {\n")
    for (base, mark), cp in sorted(pairs.items()):
        f.write("    {0x%X, 0x%X, 0x%X},\n" % (base, mark, cp))
    f.write("};\n")
    f.write("const size_t vl_mac_composition_count = %d;\n" % len(pairs))


def read_emoji(path, mac_of):
    seqs = {}
    line_re = re.compile(r"^([0-9A-F ]+);\s*([a-z-]+)\s*#\s*\S+\s+E\d+\.\d+\s+(.+)$")
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = line_re.match(line.strip())
            if not m:
                continue
            cps = tuple(int(x, 16) for x in m.group(1).split())
            if cps[0] in MAC_ROMAN and all(c == 0xFE0F for c in cps[1:]):
                continue
            name = m.group(3).strip()
            mac = bytearray()
            for ch in name:
                piece = mac_of(ord(ch))
                mac += b"?" if piece is None else piece
            seqs[cps] = bytes(mac)
    return seqs


def c_bytes(data, per_line=16):
    lines = []
    for i in range(0, len(data), per_line):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[i : i + per_line]) + ",")
    return "\n".join(lines)


def write_char_map(f, table):
    pool = bytearray()
    offsets = {}
    for out in table.values():
        if out not in offsets:
            offsets[out] = len(pool)
            pool += out
    question = b"?"
    if question not in offsets:
        offsets[question] = len(pool)
        pool += question
    assert len(pool) < 1 << 24
    f.write("const uint8_t vl_mac_char_pool[] = {\n%s\n};\n" % c_bytes(pool))
    upper = {b: cp for cp, b in MAC_ROMAN.items()}
    f.write("const uint32_t vl_mac_roman_upper[128] = {\n")
    for b in range(0x80, 0x100):
        f.write("    0x%04X,\n" % upper[b])
    f.write("};\n")
    # U+0080 to U+07FF directly by index: the accented letters of most
    # European names and words sit there.
    f.write("const vl_mac_char_ref vl_mac_char_low[0x780] = {\n")
    for cp in range(0x80, 0x800):
        out = table.get(cp, question)
        f.write("    {%d, %d},\n" % (offsets[out], len(out)))
    f.write("};\n")
    high = [(cp, out) for cp, out in table.items() if cp >= 0x800]
    f.write("const vl_mac_char_entry vl_mac_char_high[] = {\n")
    for cp, out in high:
        f.write("    {0x%X, {%d, %d}},\n" % (cp, offsets[out], len(out)))
    f.write("};\n")
    f.write("const size_t vl_mac_char_high_count = %d;\n" % len(high))


def write_emoji(f, seqs):
    # Trie over code points; each node's children sit together, sorted by
    # code point, so a lookup is a binary search per level.
    root = {}
    for cps, name in seqs.items():
        children = root
        for k, cp in enumerate(cps):
            entry = children.setdefault(cp, [{}, None])
            if k == len(cps) - 1:
                entry[1] = name
            children = entry[0]
    nodes = []  # [cp, first_child, child_count, name_off, name_len]
    pool = bytearray()
    name_off = {}

    def lay_out(children):
        start = len(nodes)
        keys = sorted(children)
        for cp in keys:
            nodes.append([cp, 0, 0, 0, 0])
        for i, cp in enumerate(keys):
            sub, name = children[cp]
            if name is not None:
                if name not in name_off:
                    name_off[name] = len(pool)
                    pool.extend(name)
                nodes[start + i][3] = name_off[name]
                nodes[start + i][4] = len(name)
            if sub:
                nodes[start + i][1] = len(nodes)
                nodes[start + i][2] = len(sub)
                lay_out(sub)
        return start, len(keys)

    _, root_count = lay_out(root)
    assert len(nodes) < 1 << 16 and len(pool) < 1 << 24
    f.write("const uint8_t vl_emoji_name_pool[] = {\n%s\n};\n" % c_bytes(pool))
    f.write("const size_t vl_emoji_root_count = %d;\n" % root_count)
    first_upper = min(cps[0] for cps in seqs if cps[0] >= 0x80)
    f.write("const uint32_t vl_emoji_min_upper_cp = 0x%X;\n" % first_upper)
    starts = "".join(sorted({chr(cps[0]) for cps in seqs if cps[0] < 0x80}))
    assert '"' not in starts and "\\" not in starts
    f.write('const char vl_emoji_ascii_starts[] = "%s";\n' % starts)
    f.write("const vl_emoji_node vl_emoji_nodes[] = {\n")
    for cp, first, count, off, ln in nodes:
        f.write("    {0x%X, %d, %d, %d, %d},\n" % (cp, first, count, off, ln))
    f.write("};\n")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    chars = read_unicode_data(sys.argv[1])
    table, mac_of = build_char_map(chars)
    seqs = read_emoji(sys.argv[2], mac_of)
    with open(sys.argv[3], "w", encoding="ascii") as f:
        f.write("// Generated by tools/gen_mac_text_tables.py from Debian's unicode-data; do not edit.\n")
        f.write('#include "content/mac_text_tables.h"\n\n')
        write_char_map(f, table)
        write_compositions(f, build_compositions(chars, mac_of))
        write_emoji(f, seqs)


if __name__ == "__main__":
    main()
