"""Attachment pictures through the media proxy: the relay asks the proxy for
the box the Mac will get, so a phone photo travels resized; a proxy that
ignores the size still gives a picture fitted to the box, and a CDN address
without a proxy is fetched as it always was. Also prints the bytes a
12-megapixel photo costs with and without the proxy's resizing. And PICT
files from the public corpus (../shared/corpora/pictures/, read there)
uploaded by a Mac: banded and QuickTime-compressed ones are posted whole."""

import io
import os
import struct
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from textchat import (IMAGE_DATA, ME_ID, REQUEST_IMAGE, UPLOAD_FILE, Session,  # noqa: E402
                      channel, decode_image, guild, klp_string, message, user)

pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})

G = "720000000000000001"
CID = "730000000000000001"
BOX = (200, 200)      # the relay's default attachment box
FULL_BOX = (1024, 768)  # what a Mac's request for the full size gets


def photo_jpeg(w, h):
    """A detailed photo-sized JPEG: grain over a gradient compresses about as
    badly as a phone photo of foliage (several megabytes at 12 megapixels)."""
    from PIL import Image
    grain = Image.effect_noise((w, h), 60)
    ramp = Image.linear_gradient("L").resize((w, h))
    img = Image.merge("RGB", (grain, ramp, Image.blend(grain, ramp, 0.5)))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=90)
    return out.getvalue()


def post_photo(fake, name, data, proxied=True, size=(4000, 3000)):
    path = f"/attachments/{CID}/{name}"
    fake.images[path] = data
    a = {"id": fake.new_id(), "filename": name, "content_type": "image/jpeg",
         "width": size[0], "height": size[1],
         "url": f"https://127.0.0.1:{fake.rest_port}{path}?ex=1&is=2&hm=3"}
    if proxied:
        a["proxy_url"] = fake.media_url(path) + "?ex=1&is=2&hm=3"
    fake.guilds.append(guild(G, "Home", [channel(CID, "general")]))
    fake.messages[CID] = [message("501", user("300000000000000001", "Ann"), "look",
                                  attachments=[a])]
    return path


def view(relay):
    """A Mac opens the channel; returns it, the picture's image ID and the
    picture the relay pushed."""
    s = Session(relay)
    s.select_guild("Home")
    batch = s.select_channel(s.channels["general"])
    image_id = batch["records"][0]["attachments"][0]["image"]
    while True:
        picture = decode_image(s.expect(IMAGE_DATA, timeout=30))
        if picture["id"] == image_id:  # the poster's avatar may come first
            return s, image_id, picture


def picture_fetches(fake, path):
    return [r for r in fake.cdn_requests() if r["path"].endswith(path)]


@pytest.mark.parametrize("resizing", [True, False], ids=["proxy resizes", "proxy ignores size"])
def test_proxy_asked_for_the_box_and_answer_fitted_either_way(fake, relay, resizing):
    fake.cdn_resize = resizing
    path = post_photo(fake, "photo.jpg", photo_jpeg(1600, 1200))
    s, image_id, picture = view(relay)
    (fetch,) = picture_fetches(fake, path)
    assert fetch["path"] == "/media" + path
    assert fetch["query"] == {"ex": "1", "is": "2", "hm": "3",
                              "width": str(BOX[0]), "height": str(BOX[1])}
    assert (picture["width"], picture["height"]) == (200, 150)

    # The full size is asked for at the Mac's full-size box.
    s.mac.send(REQUEST_IMAGE, struct.pack(">HB", image_id, 1))
    full = decode_image(s.expect(IMAGE_DATA, timeout=30))
    assert full["id"] == image_id and (full["width"], full["height"]) == (1024, 768)
    assert picture_fetches(fake, path)[-1]["query"]["width"] == str(FULL_BOX[0])
    assert picture_fetches(fake, path)[-1]["query"]["height"] == str(FULL_BOX[1])
    s.close()


def test_cdn_address_without_proxy_fetched_as_before(fake, relay):
    fake.cdn_resize = True
    path = post_photo(fake, "plain.jpg", photo_jpeg(400, 300), proxied=False, size=(400, 300))
    s, _, picture = view(relay)
    (fetch,) = picture_fetches(fake, path)
    assert fetch["path"] == path
    assert fetch["query"] == {"ex": "1", "is": "2", "hm": "3"}
    assert (picture["width"], picture["height"]) == (200, 150)
    s.close()


@pytest.mark.parametrize("resizing", [False, True], ids=["whole", "resized"])
def test_bytes_fetched_for_a_12_megapixel_photo(fake, relay, resizing):
    fake.cdn_resize = resizing
    data = photo_jpeg(4000, 3000)
    post_photo(fake, "big.jpg", data)
    s, _, picture = view(relay)
    assert (picture["width"], picture["height"]) == (200, 150)
    print(f"12-megapixel photo of {len(data)} bytes: {fake.cdn_bytes} bytes fetched "
          f"({'proxy resizing' if resizing else 'proxy sending it whole'})")
    if resizing:
        assert fake.cdn_bytes < len(data) // 50
    else:
        assert fake.cdn_bytes >= len(data)
    s.close()


CORPUS_PICT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "corpora",
                           "pictures", "pict")


def imagemagick_rgb(path):
    """ImageMagick's decoding of a picture file, as a PIL RGB picture."""
    from PIL import Image
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "im.png")
        subprocess.run(["convert", path, out], check=True, capture_output=True)
        return Image.open(out).convert("RGB")


@pytest.mark.skipif(not os.path.isdir(CORPUS_PICT), reason="no picture corpus")
@pytest.mark.parametrize("name,size", [("9.pict", (622, 437)), ("1.pict", (622, 437)),
                                       ("J19.pict", (640, 480))],
                         ids=["bands", "44 bands", "QuickTime JPEG bands"])
def test_uploaded_pict_posted_whole(fake, relay, name, size):
    from PIL import Image, ImageChops, ImageStat
    fake.guilds.append(guild(G, "Home", [channel(CID, "general")]))
    s = Session(relay)
    s.select_guild("Home")
    path = os.path.join(CORPUS_PICT, name)
    with open(path, "rb") as f:
        pict = f.read()
    s.mac.send(UPLOAD_FILE, struct.pack(">H", s.channels["general"]) + klp_string(name)
               + struct.pack(">I", len(pict)) + pict)
    fake.wait_for(lambda: len(fake.uploads) == 1)
    (part,) = [p for p in fake.uploads[0]["parts"] if p["filename"]]
    assert part["filename"] == name.replace(".pict", ".png")
    posted = Image.open(io.BytesIO(part["data"]))
    assert posted.size == size
    # ImageMagick's decoding: the same picture where both drew it (it pads
    # the frame to a round size).
    theirs = imagemagick_rgb(path).crop((0, 0) + size)
    ours = Image.new("RGB", size, "black")
    ours.paste(posted, mask=posted.getchannel("A"))
    assert max(ImageStat.Stat(ImageChops.difference(ours, theirs)).mean) < 2.0
    s.close()
