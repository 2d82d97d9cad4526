#!/usr/bin/env python3
"""Swirl: the colours of the colour scheme file turn round the strip.

Runs until it is ended; SIGTERM, SIGINT or SIGHUP turns the strip dark. The strip
and the loop are in pellindrow_strip, installed beside this script.
"""
import sys

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from pellindrow_strip import NUM_LEDS, cycle  # noqa: E402
from krocolorschemes import SWIRL_BLEND, SWIRL_FIRST, SWIRL_SECOND  # noqa: E402

STEP_S = 0.03           # time between two frames
TURN_STEPS = 200        # frames for one full turn of the pattern


def rgb(value):
    """A scheme colour (0xRRBBGG: red, blue, green) as (red, green, blue)."""
    return ((value >> 16) & 0xFF, value & 0xFF, (value >> 8) & 0xFF)


PALETTE = [rgb(SWIRL_FIRST), rgb(SWIRL_BLEND), rgb(SWIRL_SECOND), rgb(SWIRL_BLEND)]


def colour_at(place):
    """The colour at `place` (0 to 1) round the palette, blended between its entries."""
    spot = (place % 1.0) * len(PALETTE)
    index = int(spot)
    part = spot - index
    a = PALETTE[index % len(PALETTE)]
    b = PALETTE[(index + 1) % len(PALETTE)]
    return tuple(round(a[k] + (b[k] - a[k]) * part) for k in range(3))


def swirl(step):
    turn = step / TURN_STEPS
    return [colour_at(i / NUM_LEDS + turn) for i in range(NUM_LEDS)]


if __name__ == "__main__":
    cycle(swirl, TURN_STEPS, STEP_S)
