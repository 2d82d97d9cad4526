#!/usr/bin/env python3
"""Green flash: a coin-up was given to the game.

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

COLOUR = (0, 255, 0)     # green, as red, green, blue
ON_S = 0.25             # lit, then
OFF_S = 0.25            # dark, over and over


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


def flash(strip):
    while True:
        strip.fill(COLOUR)
        time.sleep(ON_S)
        strip.dark()
        time.sleep(OFF_S)


if __name__ == "__main__":
    run(flash)
