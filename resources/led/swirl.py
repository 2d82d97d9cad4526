#!/usr/bin/env python3
"""Swirl: the colours of the colour scheme file turn round the strip.

Drives an APA102 LED strip over SPI. It runs until it is ended and turns the
strip dark on SIGTERM, SIGINT or SIGHUP.
"""
import signal
import time

NUM_LEDS = 60           # LEDs on the strip
SPI_BUS = 0             # the strip hangs on /dev/spidev<SPI_BUS>.<SPI_DEVICE>
SPI_DEVICE = 1
SPI_SPEED_HZ = 8000000
BRIGHTNESS = 31         # global brightness of every LED, 0 to 31

STEP_S = 0.03           # time between two frames
TURN_STEPS = 200        # frames for one full turn of the pattern


def _stop(signum, frame):
    # A second signal must not cut the dark frame short.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise SystemExit(0)


# Installed before anything else, so that an effect ended early still exits cleanly.
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _stop)

import spidev  # noqa: E402


class Strip:
    """The strip: a start frame of 32 zero bits, one 32-bit frame per LED
    (0b111 and 5 bits of brightness, then blue, green, red), an end frame."""

    def __init__(self):
        self.spi = spidev.SpiDev()
        self.spi.open(SPI_BUS, SPI_DEVICE)
        self.spi.max_speed_hz = SPI_SPEED_HZ
        self.spi.mode = 0

    def show(self, colours):
        """One (red, green, blue) triple per LED, each 0 to 255."""
        data = [0x00] * 4
        for red, green, blue in colours:
            data += [0xE0 | BRIGHTNESS, int(blue) & 0xFF, int(green) & 0xFF, int(red) & 0xFF]
        # The end frame gives the last LEDs the clock edges they need to pass data
        # on; zeros, so that an LED past the end takes it for a start frame.
        data += [0x00] * max(4, (NUM_LEDS + 15) // 16)
        self.spi.writebytes2(data)

    def fill(self, colour):
        self.show([colour] * NUM_LEDS)

    def dark(self):
        self.fill((0, 0, 0))

    def close(self):
        try:
            self.dark()
        finally:
            self.spi.close()


def run(effect):
    strip = Strip()
    try:
        effect(strip)
    finally:
        strip.close()


import sys  # noqa: E402

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from krocolorschemes import SWIRL_BLEND, SWIRL_FIRST, SWIRL_SECOND  # noqa: E402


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


def swirl(strip):
    step = 0
    while True:
        turn = step / TURN_STEPS
        strip.show([colour_at(i / NUM_LEDS + turn) for i in range(NUM_LEDS)])
        step = (step + 1) % TURN_STEPS
        time.sleep(STEP_S)


if __name__ == "__main__":
    run(swirl)
