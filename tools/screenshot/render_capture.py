#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Renders a terminal capture with colours to a PNG in the PC's text palette.

    render_capture.py CAPTURE PNG [--columns 80] [--rows 25] [--cursor X,Y]
                      [--font PATH] [--size PX]

CAPTURE is what `tmux capture-pane -e -p` prints: the screen's rows as UTF-8
text with SGR sequences for the colours. The colour state carries over from
one row to the next, as tmux writes it. The eight ANSI colours are drawn in
the PC's colours, bold ones in the PC's bright forms; the terminal's default
colours are the PC's light gray on black. --cursor X,Y (counted from 0)
draws the PC's underline cursor there.

Needs Debian's python3-pil and a monospace font (fonts-dejavu-core).
"""

import argparse
import sys

from PIL import Image, ImageDraw, ImageFont

DEFAULT_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"

# The PC's sixteen text colours, in PC order (bit 0 blue, 1 green, 2 red,
# 3 bright).
PC_PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
]

# ANSI colour order (bit 0 red, 1 green, 2 blue) -> PC colour order.
PC_OF_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]

DEFAULT_FG = 7  # light gray
DEFAULT_BG = 0  # black


class Pen:
    """The graphic rendition in force: colours as PC indexes or RGB tuples."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.fg = None  # None: the default colour; int: ANSI 0..15; tuple: RGB
        self.bg = None
        self.bold = False
        self.reverse = False

    def colours(self):
        fg = self.fg
        if fg is None:
            fg_rgb = PC_PALETTE[DEFAULT_FG | (8 if self.bold else 0)]
        elif isinstance(fg, int):
            if fg < 8 and self.bold:
                fg += 8
            fg_rgb = PC_PALETTE[PC_OF_ANSI[fg & 7] | (fg & 8)]
        else:
            fg_rgb = fg
        bg = self.bg
        if bg is None:
            bg_rgb = PC_PALETTE[DEFAULT_BG]
        elif isinstance(bg, int):
            bg_rgb = PC_PALETTE[PC_OF_ANSI[bg & 7] | (bg & 8)]
        else:
            bg_rgb = bg
        return (bg_rgb, fg_rgb) if self.reverse else (fg_rgb, bg_rgb)


def xterm_colour(n):
    """A colour of the 256-colour table: 0..15 stay palette indexes."""
    if n < 16:
        return n
    if n < 232:
        n -= 16
        steps = [0, 95, 135, 175, 215, 255]
        return (steps[n // 36], steps[(n // 6) % 6], steps[n % 6])
    level = 8 + 10 * (n - 232)
    return (level, level, level)


def apply_sgr(pen, parameters):
    values = [int(p) if p.isdigit() else 0 for p in parameters.replace(":", ";").split(";")] or [0]
    i = 0
    while i < len(values):
        v = values[i]
        if v == 0:
            pen.reset()
        elif v == 1:
            pen.bold = True
        elif v == 22:
            pen.bold = False
        elif v == 7:
            pen.reverse = True
        elif v == 27:
            pen.reverse = False
        elif 30 <= v <= 37:
            pen.fg = v - 30
        elif v == 39:
            pen.fg = None
        elif 40 <= v <= 47:
            pen.bg = v - 40
        elif v == 49:
            pen.bg = None
        elif 90 <= v <= 97:
            pen.fg = v - 90 + 8
        elif 100 <= v <= 107:
            pen.bg = v - 100 + 8
        elif v in (38, 48) and i + 1 < len(values):
            if values[i + 1] == 5 and i + 2 < len(values):
                colour = xterm_colour(values[i + 2] & 0xFF)
                i += 2
            elif values[i + 1] == 2 and i + 4 < len(values):
                colour = tuple(c & 0xFF for c in values[i + 2:i + 5])
                i += 4
            else:
                colour = None
            if colour is not None:
                if v == 38:
                    pen.fg = colour
                else:
                    pen.bg = colour
        # Blink, underline, italics and the like are drawn as plain text.
        i += 1


def parse_capture(text, columns, rows):
    """The screen as rows of (character, foreground, background) cells."""
    blank = (" ",) + Pen().colours()
    screen = [[blank] * columns for _ in range(rows)]
    pen = Pen()
    lines = text.split("\n")
    for r, line in enumerate(lines[:rows]):
        c = 0
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b":
                if i + 1 < len(line) and line[i + 1] == "[":
                    j = i + 2
                    while j < len(line) and not ("\x40" <= line[j] <= "\x7e"):
                        j += 1
                    if j < len(line) and line[j] == "m":
                        apply_sgr(pen, line[i + 2:j])
                    i = j + 1
                elif i + 1 < len(line) and line[i + 1] == "]":
                    # An operating system command, ended by BEL or ESC \.
                    j = i + 2
                    while j < len(line) and line[j] != "\x07" and line[j:j + 2] != "\x1b\\":
                        j += 1
                    i = j + (2 if line[j:j + 2] == "\x1b\\" else 1)
                else:
                    i += 2
                continue
            if ch < " " or ch == "\x7f":
                i += 1
                continue
            if c < columns:
                screen[r][c] = (ch,) + pen.colours()
            c += 1
            i += 1
    return screen


def render(screen, font_path, size, cursor, margin):
    font = ImageFont.truetype(font_path, size)
    ascent, descent = font.getmetrics()
    cell_w = round(font.getlength("M"))
    cell_h = ascent + descent
    rows = len(screen)
    columns = len(screen[0]) if rows else 0
    image = Image.new("RGB", (columns * cell_w + 2 * margin, rows * cell_h + 2 * margin), PC_PALETTE[0])
    draw = ImageDraw.Draw(image)
    for r, row in enumerate(screen):
        y = margin + r * cell_h
        for c, (ch, fg, bg) in enumerate(row):
            x = margin + c * cell_w
            draw.rectangle([x, y, x + cell_w - 1, y + cell_h - 1], fill=bg)
            if ch != " ":
                draw.text((x, y), ch, font=font, fill=fg)
    if cursor is not None:
        x, y = cursor
        if 0 <= y < rows and 0 <= x < columns:
            fg = screen[y][x][1]
            left = margin + x * cell_w
            bottom = margin + (y + 1) * cell_h
            thickness = max(2, cell_h // 8)
            draw.rectangle([left, bottom - thickness - 1, left + cell_w - 1, bottom - 2], fill=fg)
    return image


def main(argv):
    parser = argparse.ArgumentParser(description="Renders a tmux capture with colours to a PNG.")
    parser.add_argument("capture")
    parser.add_argument("png")
    parser.add_argument("--columns", type=int, default=80)
    parser.add_argument("--rows", type=int, default=25)
    parser.add_argument("--cursor", help="X,Y counted from 0")
    parser.add_argument("--font", default=DEFAULT_FONT)
    parser.add_argument("--size", type=int, default=16)
    parser.add_argument("--margin", type=int, default=12)
    args = parser.parse_args(argv)

    cursor = None
    if args.cursor:
        try:
            x, y = (int(v) for v in args.cursor.split(","))
            cursor = (x, y)
        except ValueError:
            parser.error("--cursor wants X,Y")

    with open(args.capture, encoding="utf-8", errors="replace") as f:
        text = f.read()
    screen = parse_capture(text, args.columns, args.rows)
    render(screen, args.font, args.size, cursor, args.margin).save(args.png, optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
