#!/usr/bin/env python3
"""Solid red: the game is out of order.

Runs until it is ended; SIGTERM, SIGINT or SIGHUP turns the strip dark. The strip
and the loop are in pellindrow_strip, installed beside this script.
"""
import sys

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from pellindrow_strip import solid  # noqa: E402

COLOUR = (255, 0, 0)  # red, as red, green, blue


if __name__ == "__main__":
    solid(COLOUR)
