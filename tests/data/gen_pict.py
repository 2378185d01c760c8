#!/usr/bin/python3
"""Writes the PICT test pictures in pict/: "<name>.pict" and, for pictures
that hold a raster, "<name>.rgba" with the pixels a decoder must produce
(width and height as little-endian 16-bit values, then R, G, B, A).

Two kinds:
- im_*: written by ImageMagick (Debian's /usr/bin/convert) from source
  images made here; the expected pixels are the source pixels. ImageMagick 6
  switches to two-byte row byte counts above 200 bytes of row where QuickDraw
  does above 250 row bytes, so no 8-bit picture here has rows of 201 to 250
  bytes. For 32-bit rows ImageMagick counts the three planes (3 x width)
  against 200 while QuickDraw counts the row bytes (4 x width) against 250,
  so widths 63 to 66 are avoided too.
- hb_*: built byte by byte here for what ImageMagick does not write.

Run: /usr/bin/python3 gen_pict.py   (needs imagemagick for the im_* files)
"""
import os
import struct
import subprocess
import tempfile

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pict")
CONVERT = "/usr/bin/convert"


def write_rgba(name, w, h, pixels):
    with open(os.path.join(OUT, name + ".rgba"), "wb") as f:
        f.write(struct.pack("<HH", w, h))
        for p in pixels:
            f.write(bytes(p))


def write_pict(name, data):
    with open(os.path.join(OUT, name + ".pict"), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- ImageMagick

def im_picture(name, img):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.png")
        img.save(src)
        args = [CONVERT, src]
        if img.mode == "P":
            args += ["-type", "Palette"]
        subprocess.run(args + ["PICT:" + os.path.join(OUT, name + ".pict")], check=True)
    rgb = img.convert("RGB")
    write_rgba(name, img.width, img.height,
               [rgb.getpixel((x, y)) + (255,) for y in range(img.height) for x in range(img.width)])


def gradient(w, h):
    img = Image.new("RGB", (w, h))
    for y in range(h):
        for x in range(w):
            img.putpixel((x, y), ((x * 255) // (w - 1), (y * 255) // (h - 1), ((x + 2 * y) * 5) % 256))
    return img


def palette_image(w, h):
    colours = [(255, 0, 0), (0, 128, 0), (0, 0, 255), (250, 200, 10), (17, 34, 51), (200, 200, 200)]
    img = Image.new("RGB", (w, h), (255, 255, 255))
    for y in range(h):
        for x in range(w):
            img.putpixel((x, y), colours[(x // 5 + y // 4) % len(colours)])
    return img.quantize(colors=len(colours), dither=Image.Dither.NONE)


def drawing(w, h):
    img = Image.new("1", (w, h), 1)
    for i in range(h):
        img.putpixel((i, i), 0)
        img.putpixel(((i * 3) % w, i), 0)
        img.putpixel((w - 1 - i, h - 1 - i), 0)
    for x in range(w):
        img.putpixel((x, h // 2), 0)
    return img


def imagemagick_pictures():
    im_picture("im_gradient32", gradient(40, 24))      # 160 row bytes, one-byte counts
    im_picture("im_gradient32_wide", gradient(80, 10))  # 320 row bytes, two-byte counts
    im_picture("im_palette8", palette_image(30, 20))
    im_picture("im_palette8_wide", palette_image(260, 3))  # 260 row bytes
    im_picture("im_drawing", drawing(48, 16))


# ---------------------------------------------------------------- hand-built

def u8(v):
    return struct.pack(">B", v & 0xFF)


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def rect(top, left, bottom, right):
    return struct.pack(">hhhh", top, left, bottom, right)


def packbits(row, unit=1):
    """Plain PackBits over `unit`-byte items: runs of 2+ equal items, else literals."""
    items = [row[i:i + unit] for i in range(0, len(row), unit)]
    out = b""
    i = 0
    while i < len(items):
        run = 1
        while i + run < len(items) and run < 128 and items[i + run] == items[i]:
            run += 1
        if run >= 2:
            out += u8(1 - run) + items[i]
            i += run
            continue
        j = i + 1
        while j < len(items) and j - i < 128 and not (j + 1 < len(items) and items[j] == items[j + 1]):
            j += 1
        out += u8(j - i - 1) + b"".join(items[i:j])
        i = j
    return out


def packed_rows(rows, row_bytes, unit=1, raw_below_8=True):
    """Packed rows as QuickDraw stores them; rows under 8 bytes are stored raw
    except in 32-bit direct pixels."""
    if raw_below_8 and row_bytes < 8:
        return b"".join(rows)
    out = b""
    for row in rows:
        p = packbits(row, unit)
        out += (u16(len(p)) if row_bytes > 250 else u8(len(p))) + p
    return out


def v2_picture(w, h, body, file_header=True):
    pic = u16(0) + rect(0, 0, h, w) + u16(0x0011) + u16(0x02FF)
    pic += u16(0x0C00) + u32(0xFFFE0000) + u32(72 << 16) + u32(72 << 16) + rect(0, 0, h, w) + u32(0)
    pic += body
    if len(pic) % 2:
        pic += b"\0"
    pic += u16(0x00FF)
    return (b"\0" * 512 if file_header else b"") + pic


def v1_picture(w, h, body):
    return u16(0) + rect(0, 0, h, w) + b"\x11\x01" + body + b"\xff"


def pixmap_header(row_bytes, bounds, pixel_size, cmp_count=1, cmp_size=None, pack_type=0):
    return (u16(0x8000 | row_bytes) + bounds + u16(0) + u16(pack_type) + u32(0) + u32(72 << 16) +
            u32(72 << 16) + u16(16 if pixel_size > 8 else 0) + u16(pixel_size) + u16(cmp_count) +
            u16(cmp_size or pixel_size) + u32(0) + u32(0) + u32(0))


def color_table(colours, device=False, values=None):
    t = u32(0) + u16(0x8000 if device else 0) + u16(len(colours) - 1)
    for i, (r, g, b) in enumerate(colours):
        t += u16(values[i] if values else i) + u16(r * 257) + u16(g * 257) + u16(b * 257)
    return t


def transfer(w, h):
    return rect(0, 0, h, w) + rect(0, 0, h, w) + u16(0)


def region(extra=b""):
    return u16(10 + len(extra)) + rect(0, 0, 4, 4) + extra


def bits_rows(w, h, bit):
    row_bytes = ((w + 15) // 16) * 2
    rows = []
    for y in range(h):
        row = bytearray(row_bytes)
        for x in range(w):
            if bit(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return row_bytes, rows


def bw_expect(w, h, bit):
    return [(0, 0, 0, 255) if bit(x, y) else (255, 255, 255, 255) for y in range(h) for x in range(w)]


def hand_built():
    # 1-bit bitmaps (rows below 8 bytes are raw even when "packed").
    bit = lambda x, y: (x * 7 + y * 3) % 5 == 0 or x == y
    w, h = 40, 6
    rb, rows = bits_rows(w, h, bit)
    body = u16(0x0098) + u16(rb) + rect(0, 0, h, w) + transfer(w, h) + packed_rows(rows, rb)
    write_pict("hb_bitmap_packed", v2_picture(w, h, body))
    write_rgba("hb_bitmap_packed", w, h, bw_expect(w, h, bit))

    w, h = 20, 5
    rb, rows = bits_rows(w, h, bit)
    body = u16(0x0090) + u16(rb) + rect(0, 0, h, w) + transfer(w, h) + b"".join(rows)
    write_pict("hb_bitmap_raw", v2_picture(w, h, body))
    write_rgba("hb_bitmap_raw", w, h, bw_expect(w, h, bit))

    # Version 1: 8-bit opcodes, packed bitmap with a clip region first.
    w, h = 72, 4
    rb, rows = bits_rows(w, h, bit)
    body = b"\x01" + region() + b"\x98" + u16(rb) + rect(0, 0, h, w) + transfer(w, h) + packed_rows(rows, rb)
    write_pict("hb_v1_bitmap", v1_picture(w, h, body))
    write_rgba("hb_v1_bitmap", w, h, bw_expect(w, h, bit))

    # Bitmap with mask region (0x0099) behind a clip region and reserved
    # opcodes of each length class, without the 512-byte file header.
    w, h = 64, 3
    rb, rows = bits_rows(w, h, bit)
    body = (u16(0x0001) + region(b"\x00\x01\x00\x02") +
            u16(0x0100) + b"\xAA\xBB" +                 # reserved, 2 x 1 bytes
            u16(0x0200) + b"\x00" * 4 +                 # reserved, 2 x 2 bytes
            u16(0x8000) +                               # reserved, no data
            u16(0x8100) + u32(6) + b"\x01" * 6 +        # reserved, counted
            u16(0x00A1) + u16(100) + u16(3) + b"abc" + b"\0" +
            u16(0x0030) + rect(1, 1, 2, 2) + u16(0x0038) +
            u16(0x0099) + u16(rb) + rect(0, 0, h, w) + transfer(w, h) + region() +
            packed_rows(rows, rb))
    write_pict("hb_bitmap_rgn_noheader", v2_picture(w, h, body, file_header=False))
    write_rgba("hb_bitmap_rgn_noheader", w, h, bw_expect(w, h, bit))

    # 4-bit and 2-bit pixel maps with a colour table given by value fields.
    for size, w in ((4, 30), (2, 33)):
        h = 4
        n = 1 << size
        colours = [((i * 53) % 256, (i * 101) % 256, (255 - i * 17) % 256) for i in range(n)]
        values = list(reversed(range(n)))  # entries listed backwards, placed by value
        listed = [colours[v] for v in values]
        idx = lambda x, y: (x + 2 * y) % n
        rb = ((w * size + 15) // 16) * 2
        rows = []
        for y in range(h):
            row = bytearray(rb)
            for x in range(w):
                row[(x * size) // 8] |= idx(x, y) << (8 - size - (x * size) % 8)
            rows.append(bytes(row))
        body = (u16(0x0098) + pixmap_header(rb, rect(0, 0, h, w), size) +
                color_table(listed, values=values) + transfer(w, h) + packed_rows(rows, rb))
        name = "hb_indexed%d" % size
        write_pict(name, v2_picture(w, h, body))
        write_rgba(name, w, h, [colours[idx(x, y)] + (255,) for y in range(h) for x in range(w)])

    # 16-bit direct pixels, pack type 1 (raw) and 3 (PackBits of 16-bit units).
    w, h = 12, 5
    pix = lambda x, y: ((x * 3) & 31) << 10 | ((y * 6) & 31) << 5 | ((x + y) & 31)
    rows = [b"".join(u16(pix(x, y)) for x in range(w)) for y in range(h)]
    rows[1] = u16(0x7FFF) * w  # white
    rows[2] = u16(0x7C00) * (w // 2) + u16(pix(0, 2)) * (w - w // 2)  # pure red, then a run
    expand = lambda v: (v << 3) | (v >> 2)
    def px16(v):
        return (expand((v >> 10) & 31), expand((v >> 5) & 31), expand(v & 31), 255)
    expect = []
    for y in range(h):
        for x in range(w):
            expect.append(px16(struct.unpack(">H", rows[y][2 * x:2 * x + 2])[0]))
    for pack_type, data in ((1, b"".join(rows)), (3, packed_rows(rows, 2 * w, unit=2))):
        body = (u16(0x009A) + u32(0xFF) + pixmap_header(2 * w, rect(0, 0, h, w), 16, 3, 5, pack_type) +
                transfer(w, h) + data)
        name = "hb_direct16_pt%d" % pack_type
        write_pict(name, v2_picture(w, h, body))
        write_rgba(name, w, h, expect)

    # 32-bit direct pixels: pack types 1, 2 and 4, three and four components,
    # 4 with 64 columns (256 row bytes: two-byte counts), 0x009B with a region.
    colour = lambda x, y: ((x * 4) % 256, (y * 40) % 256, (x * y) % 256)
    alpha = lambda x, y: 255 if x % 3 else 128
    cases = [
        ("hb_direct32_pt1_c3", 1, 3, 10, 4, False),
        ("hb_direct32_pt1_c4", 1, 4, 10, 4, False),
        ("hb_direct32_pt2", 2, 3, 9, 4, False),
        ("hb_direct32_pt4_c3", 4, 3, 64, 3, False),
        ("hb_direct32_pt4_c4_rgn", 4, 4, 20, 3, True),
        ("hb_direct32_pt0", 0, 3, 16, 2, False),
    ]
    for name, pack_type, comps, w, h, rgn in cases:
        row_bytes = 4 * w
        data = b""
        expect = []
        for y in range(h):
            a_plane, r_plane, g_plane, b_plane = b"", b"", b"", b""
            chunky = b""
            for x in range(w):
                r, g, b = colour(x, y)
                a = alpha(x, y) if comps == 4 else 255
                expect.append((r, g, b, a))
                a_plane += u8(a); r_plane += u8(r); g_plane += u8(g); b_plane += u8(b)
                if pack_type == 1:
                    chunky += u8(a if comps == 4 else 0x5A) + u8(r) + u8(g) + u8(b)
                elif pack_type == 2:
                    chunky += u8(r) + u8(g) + u8(b)
            if pack_type in (1, 2):
                data += chunky
            else:
                planar = (a_plane if comps == 4 else b"") + r_plane + g_plane + b_plane
                data += packed_rows([planar], row_bytes, raw_below_8=False)
        op = 0x009B if rgn else 0x009A
        body = (u16(op) + u32(0xFF) + pixmap_header(row_bytes, rect(0, 0, h, w), 32, comps, 8, pack_type) +
                transfer(w, h) + (region() if rgn else b"") + data)
        write_pict(name, v2_picture(w, h, body))
        write_rgba(name, w, h, expect)

    # Two bands of one picture, as scanners and screen captures write them:
    # each raster is drawn at its destination within the frame.
    w, h = 8, 4
    first = u16(0x0090) + u16(2) + rect(0, 0, h, w) + transfer(w, h) + b"\xFF\xFF" * h  # black
    pal = [(10, 20, 30), (200, 100, 50)]
    second_rows = [bytes([(x + y) % 2 for x in range(w)]) for y in range(h)]
    band = rect(h, 0, 2 * h, w)
    second = (u16(0x0098) + pixmap_header(w, band, 8) + color_table(pal, device=True) +
              band + band + u16(0) + packed_rows(second_rows, w))
    write_pict("hb_two_rasters", v2_picture(w, 2 * h, first + second))
    write_rgba("hb_two_rasters", w, 2 * h,
               [(0, 0, 0, 255)] * (w * h) +
               [pal[(x + y) % 2] + (255,) for y in range(h) for x in range(w)])

    # Lines and text only: no raster.
    body = (u16(0x0020) + rect(0, 0, 10, 10) + u16(0x0003) + u16(4) + u16(0x000D) + u16(12) +
            u16(0x0028) + u16(5) + u16(5) + u8(5) + b"Hello" + b"\0" + u16(0x0022) + b"\0" * 6)
    write_pict("hb_no_raster", v2_picture(10, 10, body))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    imagemagick_pictures()
    hand_built()
