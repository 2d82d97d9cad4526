# 64-bit boards: Raspberry Pi OS 64-bit, Debian arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELLINDROW_BOARD_TRIPLET aarch64-linux-gnu)
set(PELLINDROW_BOARD_EMULATOR /usr/bin/qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/board-toolchain.cmake)
