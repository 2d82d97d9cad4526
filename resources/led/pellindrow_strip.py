"""The APA102 LED strip and the loops the effect scripts share.

Installed beside the effect scripts, which find it there when run from that folder.
Importing it sets up the end signals, so an effect imports it before anything else:
from then on SIGTERM, SIGINT or SIGHUP turns the strip dark and ends the script.
"""
import signal
import time

NUM_LEDS = 60           # LEDs on the strip
SPI_BUS = 0             # the strip hangs on /dev/spidev<SPI_BUS>.<SPI_DEVICE>
SPI_DEVICE = 1
SPI_SPEED_HZ = 8000000
BRIGHTNESS = 31         # global brightness of every LED, 0 to 31

FLASH_ON_S = 0.25       # a flash is lit, then
FLASH_OFF_S = 0.25      # dark, over and over
SOLID_REFRESH_S = 1.0   # a solid colour is sent again now and then, in case the strip missed it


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
    """Opens the strip, runs effect(strip) and leaves the strip dark however it ends."""
    strip = Strip()
    try:
        effect(strip)
    finally:
        strip.close()


def flash(colour):
    """The whole strip lit in `colour` and dark in turn, until the script is ended."""
    def loop(strip):
        while True:
            strip.fill(colour)
            time.sleep(FLASH_ON_S)
            strip.dark()
            time.sleep(FLASH_OFF_S)
    run(loop)


def solid(colour):
    """The whole strip lit in `colour` until the script is ended."""
    def loop(strip):
        while True:
            strip.fill(colour)
            time.sleep(SOLID_REFRESH_S)
    run(loop)


def cycle(frame_at, steps, step_s):
    """frame_at(0), frame_at(1) ... frame_at(steps - 1) and round again, one every
    `step_s`, until the script is ended. Each frame is one colour per LED."""
    def loop(strip):
        step = 0
        while True:
            strip.show(frame_at(step))
            step = (step + 1) % steps
            time.sleep(step_s)
    run(loop)


def off():
    """Turns the strip dark and returns."""
    run(lambda strip: None)
