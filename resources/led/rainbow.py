#!/usr/bin/env python3
"""Rainbow cycle: the reader is idle and waits for a card.

Runs until it is ended; SIGTERM, SIGINT or SIGHUP turns the strip dark. The strip
and the loop are in pellindrow_strip, installed beside this script.
"""
import sys

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from pellindrow_strip import NUM_LEDS, cycle  # noqa: E402

STEP_S = 0.02           # time between two frames
STEP_HUE = 2            # how far the rainbow moves on each frame (of 256)


def wheel(position):
    """The colour at `position` (0 to 255) on a red-green-blue-red wheel."""
    position &= 0xFF
    if position < 85:
        return (255 - position * 3, position * 3, 0)
    if position < 170:
        position -= 85
        return (0, 255 - position * 3, position * 3)
    position -= 170
    return (position * 3, 0, 255 - position * 3)


def rainbow(step):
    offset = step * STEP_HUE
    return [wheel(i * 256 // NUM_LEDS + offset) for i in range(NUM_LEDS)]


if __name__ == "__main__":
    cycle(rainbow, 256 // STEP_HUE, STEP_S)
