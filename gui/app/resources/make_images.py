#!/usr/bin/env python3
"""Draws Ostrel's bitmaps (navigation buttons, logo, icon) as PNG files and the background as a
GIF, with nothing beyond the standard library. Run it again after changing a drawing; its output
is kept in the tree."""
import math
import os
import subprocess
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def write_gif(path, width, height, palette, index):
    """A GIF whose image data uses 8-bit codes with a clear code before the table grows, so it
    needs no real compressor."""
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0xF6, 0, 0)  # 128-colour global table
    for r, g, b in palette:
        out += bytes((r, g, b))
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code = 7
    out.append(min_code)
    clear, stop = 1 << min_code, (1 << min_code) + 1
    bits, nbits, stream = 0, 0, bytearray()
    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += 8
        while nbits >= 8:
            stream.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    count = 0
    emit(clear)
    for y in range(height):
        for x in range(width):
            if count == 125:
                emit(clear)
                count = 0
            emit(index(x, y))
            count += 1
    emit(stop)
    if nbits:
        stream.append(bits & 0xFF)
    for i in range(0, len(stream), 255):
        block = stream[i:i + 255]
        out.append(len(block))
        out += block
    out += b"\x00\x3b"
    with open(path, "wb") as f:
        f.write(out)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


STATE_COLOURS = {  # top, bottom, ring
    "normal": ((255, 255, 255), (214, 230, 236), (71, 134, 157)),
    "selected": ((186, 214, 224), (120, 170, 189), (30, 80, 100)),
    "hovered": ((240, 248, 250), (190, 218, 228), (40, 110, 140)),
    "disabled": ((236, 236, 236), (210, 210, 210), (160, 160, 160)),
}
SHAPES = ["home", "quick", "computer", "extended"]


def button(shape, state):
    top, bottom, ring = STATE_COLOURS[state]
    w, h = 105, 80
    cx, cy, r = w / 2, 26, 18

    def pixel(x, y):
        inside = 3 <= x < w - 3 and 2 <= y < h - 2
        if not inside:
            return (0, 0, 0, 0)
        colour = mix(top, bottom, y / h)
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) < 2.0:
            colour = ring
        elif d < r - 2:
            dx, dy = x - cx, y - cy
            mark = False
            if shape == "home":
                mark = (dy > -2 and abs(dx) < 9 and dy < 10) or (dy <= -2 and abs(dx) < 12 + dy * 0.9 + 2 and dy > -12)
            elif shape == "quick":
                mark = abs(dx + dy * 0.4) < 3 and abs(dy) < 11
            elif shape == "extended":
                mark = (abs(dx + dy * 0.4 - 5) < 2.5 or abs(dx + dy * 0.4 + 5) < 2.5) and abs(dy) < 11
            elif shape == "computer":
                mark = (abs(dx) < 11 and -9 < dy < 4 and not (abs(dx) < 8 and -6 < dy < 1)) or (abs(dx) < 6 and 6 < dy < 9)
            if mark:
                colour = ring
        return colour + (255,)
    return w, h, pixel


def disc(colour, ring=(255, 255, 255), size=16):
    """A filled circle with a light ring, for the result tree's icons."""
    def pixel(x, y):
        d = math.hypot(x - (size - 1) / 2, y - (size - 1) / 2)
        if d > size / 2 - 0.5:
            return (0, 0, 0, 0)
        return (ring if d > size / 2 - 2.5 else colour) + (255,)
    return size, size, pixel


def result_images(out):
    """The result page's icons and its close button, and the tool icons of its tree."""
    icons = {508: (200, 40, 40), 509: (120, 130, 140), 510: (40, 160, 70), 511: (230, 170, 30),
             512: (67, 99, 176), 514: (240, 120, 20)}
    for number, colour in icons.items():
        write_png(os.path.join(out, "%d.png" % number), *disc(colour))
    write_png(os.path.join(out, "513.png"), 16, 16, lambda x, y: (0, 0, 0, 0))
    for number in range(501, 508):  # tool icons
        shade = (71 + 20 * (number - 501), 134, 157)
        write_png(os.path.join(out, "%d.png" % number), *disc(shade))
    write_png(os.path.join(out, "515.png"), *disc((71, 157, 120)))
    for number, base in ((264, (71, 134, 157)), (263, (40, 90, 110))):  # close: up, down
        def cross(x, y, base=base):
            on = abs(x - y) < 2 or abs(x + y - 15) < 2
            return ((255, 255, 255) if on and 3 < x < 12 else base) + (255,)
        write_png(os.path.join(out, "%d.png" % number), 16, 16, cross)


def report_images():
    """The pictures of the computer details report: one icon per section and the print head."""
    folder = os.path.join(ROOT, "data", "HTML", "img")
    names = ["system", "processor", "graphics", "audio", "bios", "mainboard", "diskdrive",
             "memory", "pcmcia", "1394controller", "network"]
    for n, name in enumerate(names):
        hue = (40 + 18 * n, 134 - 6 * n, 157)
        palette = [mix((255, 255, 255), hue, i / 127) for i in range(128)]
        def shade(x, y, n=n):
            d = math.hypot(x - 15.5, y - 15.5)
            if d > 15:
                return 0
            stripe = ((x + y + 3 * n) // 4) % 2
            return 127 if d > 12 else 60 + 40 * stripe
        write_gif(os.path.join(folder, name + ".gif"), 32, 32, palette, shade)
    palette = [mix((120, 170, 190), (40, 90, 110), i / 127) for i in range(128)]
    write_gif(os.path.join(folder, "buttons", "button.gif"), 4, 24, palette,
              lambda x, y: min(127, y * 5))
    # The print head is a JPEG; it is made from a PNG when ImageMagick is at hand.
    png = os.path.join(folder, "PrintHead.png")
    write_png(png, 400, 40, lambda x, y: ((71, 134, 157) if y < 36 else (236, 243, 245)) + (255,))
    try:
        subprocess.run(["convert", png, os.path.join(folder, "PrintHead.jpg")], check=True)
    except (OSError, subprocess.CalledProcessError):
        print("PrintHead.jpg left as it is: no ImageMagick")
    os.remove(png)
# ---- Buttons of the test selection and test run pages, their side pieces, and the activity
# sign: a rounded bar with a glyph on its left; the title is drawn over the pieces.
PAGE_GLYPHS = {  # numbers by state order normal, selected, hovered, disabled
    "last": (317, 316, 319, 318), "start": (320, 322, 321, None), "cancel": (323, 325, 324, None),
    "stop": (326, 329, 328, 327), "continue": (330, 333, 332, 331), "pause": (334, 336, 335, 337),
    "skip": (338, 340, 339, 341),
}
STATE_ORDER = ("normal", "selected", "hovered", "disabled")


def page_button(glyph, state):
    top, bottom, ring = STATE_COLOURS[state]
    w, h = 36, 30
    cx, cy, r = 15, 15, 11

    def pixel(x, y):
        if not (1 <= y < h - 1):
            return (0, 0, 0, 0)
        colour = mix(top, bottom, y / h)
        dx, dy = x - cx, y - cy
        d = math.hypot(dx, dy)
        if abs(d - r) < 1.5:
            return ring + (255,)
        if d < r - 1.5:
            mark = {
                "last": abs(dy) < 2 and abs(dx) < 6 or abs(dx + 4) < 2 and abs(dy) < 6,
                "start": dx > -4 and abs(dy) < 6 - (dx + 4) * 0.6,
                "cancel": abs(abs(dx) - abs(dy)) < 1.5 and abs(dx) < 6,
                "stop": abs(dx) < 5 and abs(dy) < 5,
                "continue": dx > -4 and abs(dy) < 6 - (dx + 4) * 0.6,
                "pause": abs(abs(dx) - 3) < 1.5 and abs(dy) < 6,
                "skip": (dx > -6 and abs(dy) < 5 - (dx + 6) * 0.7) or (abs(dx - 4) < 1.2 and abs(dy) < 5),
            }[glyph]
            if mark:
                return ring + (255,)
        return colour + (255,)
    return w, h, pixel


def side_piece(end, state):
    top, bottom, ring = STATE_COLOURS[state]
    w, h = (7, 30) if end else (2, 30)

    def pixel(x, y):
        if y in (1, h - 2) or (end and x == w - 2 and 1 <= y < h - 1):
            return ring + (255,)
        if not (1 <= y < h - 1) or (end and x == w - 1):
            return (0, 0, 0, 0)
        return mix(top, bottom, y / h) + (255,)
    return w, h, pixel


def activity_sign(step):
    def pixel(x, y):
        for dot in range(8):
            angle = dot * math.pi / 4
            px, py = 12 + 8 * math.cos(angle), 12 + 8 * math.sin(angle)
            if math.hypot(x - px, y - py) < 2.5:
                return ((41, 115, 140) if dot == step else (190, 218, 228)) + (255,)
        return (0, 0, 0, 0)
    return 24, 24, pixel


def page_bitmaps(out):
    for glyph, numbers in PAGE_GLYPHS.items():
        for state, number in zip(STATE_ORDER, numbers):
            if number is not None:
                write_png(os.path.join(out, "%d.png" % number), *page_button(glyph, state))
    # 265 to 272 (selection page) and 273 to 280 (run page): a start and an end piece for each
    # state in the order normal, hovered, selected, disabled.
    for base in (265, 273):
        for i, state in enumerate(("normal", "hovered", "selected", "disabled")):
            write_png(os.path.join(out, "%d.png" % (base + 2 * i)), *side_piece(False, state))
            write_png(os.path.join(out, "%d.png" % (base + 2 * i + 1)), *side_piece(True, state))
    for step in range(8):
        write_png(os.path.join(out, "%d.png" % (342 + step)), *activity_sign(step))


def main():
    out = os.path.join(HERE, "bitmaps")
    number = 300
    for shape in SHAPES:  # 300 home, 304 quick, 308 computer details, 312 extended
        for state in ("normal", "hovered", "selected", "disabled"):  # order of the numbers
            write_png(os.path.join(out, "%d.png" % number), *button(shape, state))
            number += 1

    def logo(x, y):
        bar = (y // 6) % 2 == 0 and 8 < x < 100 - 8
        c = (71, 134, 157) if bar else (255, 255, 255)
        return c + (255,)
    write_png(os.path.join(out, "200.png"), 100, 36, logo)

    def icon(x, y):
        d = math.hypot(x - 15.5, y - 15.5)
        if d > 15:
            return (0, 0, 0, 0)
        return ((71, 134, 157) if d > 11 else (236, 243, 245)) + (255,)
    write_png(os.path.join(out, "500.png"), 32, 32, icon)
    result_images(out)
    report_images()
    page_bitmaps(out)

    palette = [mix((236, 243, 245), (71, 134, 157), i / 127) for i in range(128)]
    w, h = 500, 300
    write_gif(os.path.join(ROOT, "data", "HTML", "img", "background5.gif"), w, h, palette,
              lambda x, y: min(127, int(40 * (x / w) + 30 * (y / h) + 20 * (1 + math.sin(x / 40.0)) / 2)))


if __name__ == "__main__":
    main()
