#!/usr/bin/env python3
"""Draws the console's header logo, src/server/console/orvandel-reverse.png: the light
"reverse" version for the dark header, 543 x 146, an 8-bit palette PNG.

The mark is a ring around a small diamond; the word ORVANDEL and the line INFERENCE SERVER
are drawn from stroked line segments and arcs. Every pixel is sampled 4 x 4 times and the
coverage picks one of the blended palette entries, so edges are smooth with a small
palette. Plain Python (zlib only); run it again after changing the drawing:

    python3 tools/gen_console_logo.py
"""
import math
import os
import struct
import zlib

W, H = 543, 146
SS = 4  # samples per pixel side
BG = (11, 18, 32)
FG = (236, 242, 250)
ACCENT = (45, 212, 191)
LEVELS = 16


def arc(cx, cy, rx, ry, a0, a1, n=28):
    pts = []
    for i in range(n + 1):
        a = math.radians(a0 + (a1 - a0) * i / n)
        pts.append((cx + rx * math.cos(a), cy - ry * math.sin(a)))
    return pts


def polyline(pts):
    return [(pts[i], pts[i + 1]) for i in range(len(pts) - 1)]


def glyph(ch, x, y, w, h):
    """Segments of one capital letter in the box (x, y, w, h), y downwards."""
    l, r, t, b = x, x + w, y, y + h
    m = y + h / 2
    cx = x + w / 2
    if ch == "O":
        return polyline(arc(cx, m, w / 2, h / 2, 0, 360, 48))
    if ch == "R":
        bowl = [(l, t), (r - h * 0.22, t)] + arc(r - h * 0.22, t + h * 0.24, h * 0.22, h * 0.24, 90, -90, 16)[1:] + [(l, m + h * 0.02)]
        return [((l, t), (l, b))] + polyline(bowl) + [((l + w * 0.45, m + h * 0.02), (r, b))]
    if ch == "V":
        return [((l, t), (cx, b)), ((cx, b), (r, t))]
    if ch == "A":
        return [((l, b), (cx, t)), ((cx, t), (r, b)), ((l + w * 0.22, y + h * 0.66), (r - w * 0.22, y + h * 0.66))]
    if ch == "N":
        return [((l, b), (l, t)), ((l, t), (r, b)), ((r, b), (r, t))]
    if ch == "D":
        pts = [(l, t), (r - h / 2, t)] + arc(r - h / 2, m, h / 2, h / 2, 90, -90, 24)[1:] + [(l, b), (l, t)]
        return polyline(pts)
    if ch == "E":
        return [((r, t), (l, t)), ((l, t), (l, b)), ((l, b), (r, b)), ((l, m), (r - w * 0.15, m))]
    if ch == "L":
        return [((l, t), (l, b)), ((l, b), (r, b))]
    if ch == "I":
        return [((cx, t), (cx, b))]
    if ch == "F":
        return [((r, t), (l, t)), ((l, t), (l, b)), ((l, m), (r - w * 0.15, m))]
    if ch == "C":
        return polyline(arc(cx, m, w / 2, h / 2, 45, 315, 36))
    if ch == "S":
        top = arc(cx, t + h / 4, w / 2, h / 4, 20, 270, 20)
        bot = arc(cx, b - h / 4, w / 2, h / 4, 90, -160, 20)
        return polyline(top) + polyline(bot)
    if ch == " ":
        return []
    raise ValueError(ch)


class Shape:
    def __init__(self, segs, half, color):
        self.segs = segs
        self.half = half
        self.color = color
        xs = [p[0] for s in segs for p in s]
        ys = [p[1] for s in segs for p in s]
        self.box = (min(xs) - half - 1, min(ys) - half - 1, max(xs) + half + 1, max(ys) + half + 1)

    def hit(self, px, py):
        x0, y0, x1, y1 = self.box
        if px < x0 or px > x1 or py < y0 or py > y1:
            return False
        h2 = self.half * self.half
        for (ax, ay), (bx, by) in self.segs:
            dx, dy = bx - ax, by - ay
            ll = dx * dx + dy * dy
            u = 0.0 if ll == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / ll))
            ex, ey = ax + u * dx - px, ay + u * dy - py
            if ex * ex + ey * ey <= h2:
                return True
        return False


class Diamond:
    def __init__(self, cx, cy, r, color):
        self.cx, self.cy, self.r, self.color = cx, cy, r, color
        self.box = (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1)

    def hit(self, px, py):
        return abs(px - self.cx) + abs(py - self.cy) <= self.r


def word(text, x, y, w, h, gap, half, color):
    shapes = []
    for ch in text:
        gw = w * (0.35 if ch == "I" else 1.0) if ch != " " else w * 0.6
        segs = glyph(ch, x, y, gw, h)
        if segs:
            shapes.append(Shape(segs, half, color))
        x += gw + gap
    return shapes, x


def scene():
    shapes = []
    # The mark: a ring with a gap at the upper right and a diamond inside.
    ring = polyline(arc(73, 73, 46, 46, 60, 390, 64))
    shapes.append(Shape(ring, 7.5, ACCENT))
    shapes.append(Diamond(73, 73, 19, FG))
    letters, end = word("ORVANDEL", 150, 30, 37, 58, 11, 4.6, FG)
    shapes += letters
    sub, _ = word("INFERENCE SERVER", 152, 108, 12.5, 16, 5.2, 1.55, ACCENT)
    shapes += sub
    return shapes


def render():
    shapes = scene()
    palette = []
    for target in (FG, ACCENT):
        for k in range(LEVELS):
            a = k / (LEVELS - 1)
            palette.append(tuple(round(BG[i] + (target[i] - BG[i]) * a) for i in range(3)))
    rows = []
    step = 1.0 / SS
    for y in range(H):
        row = bytearray([0])  # filter type: none
        near = [s for s in shapes if s.box[1] <= y + 1 and s.box[3] >= y]
        for x in range(W):
            cand = [s for s in near if s.box[0] <= x + 1 and s.box[2] >= x]
            if not cand:
                row.append(0)
                continue
            counts = {}
            for sy in range(SS):
                py = y + (sy + 0.5) * step
                for sx in range(SS):
                    px = x + (sx + 0.5) * step
                    for s in cand:
                        if s.hit(px, py):
                            counts[s.color] = counts.get(s.color, 0) + 1
                            break
            if not counts:
                row.append(0)
                continue
            color = max(counts, key=counts.get)
            cover = sum(counts.values()) / (SS * SS)
            level = round(cover * (LEVELS - 1))
            base = 0 if color == FG else LEVELS
            row.append(base + level if level > 0 else 0)
        rows.append(bytes(row))
    return palette, b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    palette, raw = render()
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(__file__), "..", "src", "server", "console", "orvandel-reverse.png")
    with open(out, "wb") as f:
        f.write(png)
    print(f"{os.path.normpath(out)}: {len(png)} bytes")


if __name__ == "__main__":
    main()
