#!/usr/bin/env python3
"""Green flash: a coin-up was given to the game.

Runs until it is ended; SIGTERM, SIGINT or SIGHUP turns the strip dark. The strip
and the loop are in pellindrow_strip, installed beside this script.
"""
import sys

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from pellindrow_strip import flash  # noqa: E402

COLOUR = (0, 255, 0)  # green, as red, green, blue


if __name__ == "__main__":
    flash(COLOUR)
