#!/usr/bin/python3
"""Writes macroman_expected.txt from Python's own "mac_roman" codec.

Each line is "<code point hex> <Mac OS Roman byte hex> <kept>": one line for
every character that the codec decodes from the bytes 0x80-0xFF, with kept=1
when the relay's conversion table is meant to carry it (then the byte is the
codec's) and kept=0 when it must come out as "?".

The codec follows the current Mac OS Roman mapping, with the euro sign at
0xDB; the generator checks that, since older mappings had the currency sign
U+00A4 there.

Run: /usr/bin/python3 gen_macroman.py > macroman_expected.txt
"""
KEPT = (
    "ÄÅÇÉÑÖÜÆØÀÃÕŒÂÊËÌÎÏÒÓÔÙÚÛ"  # capital letters
    "áàâäãåçéèêëíìîïñóòôöõúùûüßæøœÿ"  # small letters
    "†°¢£§•¶®©™´¨¿¡«»…–—“”‘’÷€"  # signs
)

assert len(KEPT) == 80 and len(set(KEPT)) == 80
assert "\u20ac".encode("mac_roman") == b"\xdb"
for b in range(0x80, 0x100):
    ch = bytes([b]).decode("mac_roman")
    kept = ch in KEPT
    if kept:
        assert ch.encode("mac_roman") == bytes([b])
    print(f"{ord(ch):04X} {b:02X} {1 if kept else 0}")
