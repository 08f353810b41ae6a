#!/usr/bin/python3
# Golden pictures for the document page resample: generated pages and photos resized
# with the imaging library's BILINEAR filter (Debian's python3-pil), saved as PNG.
# Run by hand from this directory when the cases change:
#   /usr/bin/python3 gen_pil_resize.py
# The test regenerates the same sources with the same integer formulas.
from PIL import Image

CASES = [
    # kind, source w, h, target w, h
    ("page", 300, 200, 150, 200),
    ("page", 300, 200, 300, 77),
    ("photo", 160, 120, 257, 120),
    ("photo", 160, 120, 160, 301),
    ("photo", 300, 240, 113, 89),
    ("page", 200, 300, 333, 121),
]


def page(x, y, w, h):
    cell = ((x // 6) * 2654435761 + (y // 24) * 40503) % 7
    if 6 <= y % 24 < 16 and cell != 0 and (x * 31 + y * 17) % 11 < 4:
        v = 20 + (x % 7) * 5
        return (200, 30, 30) if y < 24 else (v, v, v)
    return (255, 255, 255)


def photo(x, y, w, h):
    return ((x * 255) // (w - 1), (y * 255) // (h - 1), ((x + y) * 3 + (x * x + y * 7) % 29) & 255)


def main():
    for kind, sw, sh, tw, th in CASES:
        f = page if kind == "page" else photo
        src = Image.new("RGB", (sw, sh))
        src.putdata([f(x, y, sw, sh) for y in range(sh) for x in range(sw)])
        out = src.resize((tw, th), Image.BILINEAR)
        out.save(f"pil_{kind}_{sw}x{sh}_{tw}x{th}.png")


if __name__ == "__main__":
    main()
