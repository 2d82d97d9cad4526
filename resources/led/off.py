#!/usr/bin/env python3
"""Off: turns every LED of the strip dark and exits.

Exits as soon as the strip is dark. The strip is driven by pellindrow_strip,
installed beside this script.
"""
import sys

sys.dont_write_bytecode = True  # leave nothing beside the scripts
from pellindrow_strip import off  # noqa: E402


if __name__ == "__main__":
    off()
