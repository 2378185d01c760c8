#!/usr/bin/python3
"""Writes the real-format pictures used by the image converter tests.

Each picture comes with its pixels as PIL decodes them ("<name>.rgba": width
and height as two little-endian 16-bit values, then R, G, B, A per pixel), so
the tests compare against a decoder other than the one under test.

Run: /usr/bin/python3 gen_images.py   (writes into the current directory)
"""
import struct
from PIL import Image


def dump(img, name):
    img = img.convert("RGBA")
    with open(name + ".rgba", "wb") as f:
        f.write(struct.pack("<HH", img.width, img.height))
        f.write(img.tobytes())


# PNG with alpha: colour gradients, a fully transparent block, half alpha.
W, H = 40, 30
img = Image.new("RGBA", (W, H))
px = img.load()
for y in range(H):
    for x in range(W):
        r, g, b = (x * 255) // (W - 1), (y * 255) // (H - 1), ((x + y) * 97) % 256
        a = 255
        if 5 <= x < 12 and 4 <= y < 10:
            a = 0
        elif y >= 20:
            a = (x * 255) // (W - 1)
        px[x, y] = (r, g, b, a)
img.save("img_alpha.png")
dump(Image.open("img_alpha.png"), "img_alpha")

# Photo-like JPEG: smooth shading with a few shapes.
W, H = 64, 48
img = Image.new("RGB", (W, H))
px = img.load()
for y in range(H):
    for x in range(W):
        r = 60 + (x * 150) // W
        g = 40 + (y * 180) // H
        b = 200 - ((x + y) * 120) // (W + H)
        if (x - 40) ** 2 + (y - 20) ** 2 < 90:
            r, g, b = 230, 210, 40
        px[x, y] = (r, g, b)
img.save("img_photo.jpg", quality=90)
dump(Image.open("img_photo.jpg"), "img_photo")

# GIF with two frames: only the first may be used. Colours lie on the
# 6-level cube so the 8-bit result is exact.
first = Image.new("RGB", (16, 12), (255, 0, 0))
for y in range(12):
    for x in range(8, 16):
        first.putpixel((x, y), (0, 0, 255) if y < 6 else (51, 204, 102))
second = Image.new("RGB", (16, 12), (0, 255, 0))
first.save("img_anim.gif", save_all=True, append_images=[second], duration=100, loop=0)
dump(Image.open("img_anim.gif"), "img_anim")

# 24-bit BMP, odd width so rows carry padding in the file.
W, H = 21, 10
img = Image.new("RGB", (W, H))
for y in range(H):
    for x in range(W):
        img.putpixel((x, y), ((x * 12) % 256, (y * 25) % 256, (x * y * 7) % 256))
img.save("img_24.bmp")
dump(Image.open("img_24.bmp"), "img_24")

# RGB PNG whose transparency is one colour (a tRNS chunk, no alpha channel).
img = Image.new("RGB", (12, 6), (255, 0, 0))
for y in range(6):
    for x in range(6, 12):
        img.putpixel((x, y), (0, 0, 255))
img.save("img_trns.png", transparency=(0, 0, 255))
dump(Image.open("img_trns.png"), "img_trns")
