#!/usr/bin/python3
"""Writes macroman_expected.txt from Python's own "mac_roman" codec.

Each line is "<code point hex> <Mac OS Roman byte hex>": one line for every
character that the codec decodes from the bytes 0x80-0xFF. The relay's
conversion must turn each of these characters into exactly its byte.

The codec follows the current Mac OS Roman mapping, with the euro sign at
0xDB and the increment sign at 0xC6; the generator checks that, since older
mappings had the currency sign U+00A4 and the Greek capital delta there.

Run: /usr/bin/python3 gen_macroman.py > macroman_expected.txt
"""
assert "\u20ac".encode("mac_roman") == b"\xdb"
assert "\u2206".encode("mac_roman") == b"\xc6"
for b in range(0x80, 0x100):
    ch = bytes([b]).decode("mac_roman")
    assert ch.encode("mac_roman") == bytes([b])
    print(f"{ord(ch):04X} {b:02X}")
