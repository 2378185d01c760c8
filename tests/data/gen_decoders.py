#!/usr/bin/python3
"""Writes the pictures that exercise each decoder's harder paths.

As in gen_images.py, each picture comes with its pixels as PIL decodes them
("<name>.rgba": width and height as two little-endian 16-bit values, then
R, G, B, A per pixel).

- img_interlaced.png: an Adam7-interlaced RGBA PNG (ImageMagick writes it).
- img_local.gif: a GIF whose only frame carries a local palette, with a
  global palette of another colour that must not be used, a transparent
  index and interlaced rows.
- img_progressive.jpg: a progressive JPEG, 96 x 64, with a reference
  decode at each scale 1/1, 1/2, 1/4 and 1/8 ("img_progressive_<n>.rgba").
- img_over_side.png, img_over_pixels.png, img_at_side.png: complete 1-bit
  PNGs of 16385 x 1, 8193 x 4883 (just over 40 megapixels) and 16384 x 2.

Run: /usr/bin/python3 gen_decoders.py   (writes into the current directory)
"""
import struct
import subprocess
import zlib
from PIL import Image


def dump(img, name):
    img = img.convert("RGBA")
    with open(name + ".rgba", "wb") as f:
        f.write(struct.pack("<HH", img.width, img.height))
        f.write(img.tobytes())


# Interlaced PNG: gradients and partial alpha, odd size so every pass is
# ragged.
W, H = 33, 27
img = Image.new("RGBA", (W, H))
px = img.load()
for y in range(H):
    for x in range(W):
        px[x, y] = ((x * 255) // (W - 1), (y * 255) // (H - 1), (x * y * 5) % 256,
                    255 if x < 20 else (y * 9) % 256)
img.save("plain.tmp.png")
subprocess.run(["convert", "plain.tmp.png", "-interlace", "PNG", "PNG32:img_interlaced.png"],
               check=True)
subprocess.run(["rm", "plain.tmp.png"], check=True)
with open("img_interlaced.png", "rb") as f:
    head = f.read(29)
assert head[28] == 1, "not interlaced"
dump(Image.open("img_interlaced.png"), "img_interlaced")


# GIF with a local palette, written by hand: PIL puts the first frame's
# palette in the global table.
def lzw_codes(indices, min_size):
    """Uncompressed LZW: a clear code often enough that the code width
    never grows."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    codes = []
    for i, v in enumerate(indices):
        if i % ((1 << min_size) - 4) == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    return codes


def pack_codes(codes, width):
    out, acc, bits = bytearray(), 0, 0
    for c in codes:
        acc |= c << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


W, H = 20, 11
local = [(255, 0, 0), (0, 0, 255), (51, 204, 102), (255, 255, 255),
         (0, 0, 0), (153, 51, 204), (0, 0, 0), (0, 0, 0)]
rows = [[(x // 4 + y) % 6 for x in range(W)] for y in range(H)]
rows[3][5] = 6  # the transparent index
order = list(range(0, H, 8)) + list(range(4, H, 8)) + list(range(2, H, 4)) + list(range(1, H, 2))
indices = [v for y in order for v in rows[y]]
data = pack_codes(lzw_codes(indices, 3), 4)
gif = bytearray(b"GIF89a")
gif += struct.pack("<HHBBB", W, H, 0x80 | 0x70 | 2, 0, 0)  # global table, 8 entries
gif += bytes([0, 255, 0]) * 8  # all green: wrong if used
gif += bytes([0x21, 0xF9, 4, 0x01, 0, 0, 6, 0])  # transparent index 6
gif += b"\x2C" + struct.pack("<HHHH", 0, 0, W, H) + bytes([0x80 | 0x40 | 2])
for c in local:
    gif += bytes(c)
gif += bytes([3])
for i in range(0, len(data), 255):
    chunk = data[i:i + 255]
    gif += bytes([len(chunk)]) + chunk
gif += b"\x00\x3B"
with open("img_local.gif", "wb") as f:
    f.write(gif)
dump(Image.open("img_local.gif"), "img_local")

# Progressive JPEG, and PIL's decode of it at each DCT scale.
W, H = 96, 64
img = Image.new("RGB", (W, H))
px = img.load()
for y in range(H):
    for x in range(W):
        r, g, b = 40 + (x * 180) // W, 30 + (y * 200) // H, 220 - ((x + y) * 150) // (W + H)
        if (x - 64) ** 2 + (y - 24) ** 2 < 150:
            r, g, b = 240, 200, 30
        if 15 <= x < 27 and y > 36:
            r, g, b = 20, 30, 25
        px[x, y] = (r, g, b)
img.save("img_progressive.jpg", quality=88, progressive=True)
for n in (1, 2, 4, 8):
    im = Image.open("img_progressive.jpg")
    im.draft("RGB", (W // n, H // n))
    im.load()
    assert im.size == (W // n, H // n), im.size
    dump(im, "img_progressive_%d" % n)


# Over-limit PNGs: complete and valid, so only the size limits refuse them.
def png_1bit(w, h, name):
    row = b"\x00" + bytes((w + 7) // 8)
    idat = zlib.compress(row * h, 9)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", idat))
        f.write(chunk(b"IEND", b""))


png_1bit(16385, 1, "img_over_side.png")
png_1bit(8193, 4883, "img_over_pixels.png")
png_1bit(16384, 2, "img_at_side.png")
