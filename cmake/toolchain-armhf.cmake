# 32-bit boards: Raspberry Pi OS 32-bit (armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PELLINDROW_BOARD_TRIPLET arm-linux-gnueabihf)
set(PELLINDROW_BOARD_EMULATOR /usr/bin/qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/board-toolchain.cmake)
