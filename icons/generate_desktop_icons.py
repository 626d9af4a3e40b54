#!/usr/bin/env python3
"""Writes the desktop's icon theme sizes of the application icon (hicolor/<n>x<n>/apps/
com.tolvrane.drive.png) with the drawing of generate.py. Its outputs are committed."""
from pathlib import Path

from generate import draw, png

SIZES = (16, 24, 32, 48, 64, 128, 256)


def main():
    here = Path(__file__).resolve().parent
    for size in SIZES:
        target = here / "hicolor" / f"{size}x{size}" / "apps" / "com.tolvrane.drive.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(png(draw(size)))


if __name__ == "__main__":
    main()
