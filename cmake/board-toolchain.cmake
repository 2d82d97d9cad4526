# Cross-building for a board with Debian's cross toolchain and the board
# architecture's multiarch libraries installed beside the machine's own
# (scripts/install-cross-deps). Included by toolchain-arm64.cmake and
# toolchain-armhf.cmake, which set PELLINDROW_BOARD_TRIPLET and the processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELLINDROW_BOARD_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PELLINDROW_BOARD_TRIPLET}-g++)
# Libraries and CMake packages of the board's architecture live in the multiarch
# folders of this machine's own root (/usr/lib/<triplet>), which CMake searches first
# when it knows the triplet; the headers are shared between the architectures.
set(CMAKE_LIBRARY_ARCHITECTURE ${PELLINDROW_BOARD_TRIPLET})
# pkg-config of the board (Debian's wrapper reads only that architecture's .pc files).
set(PKG_CONFIG_EXECUTABLE /usr/bin/${PELLINDROW_BOARD_TRIPLET}-pkg-config CACHE FILEPATH "")
# Qt's code generators (moc, rcc) run on this machine: the host's Qt provides them.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake CACHE PATH "")
# libpq-dev exists for one architecture at a time: the board's runtime libpq5 with the
# machine's own headers (they do not depend on the architecture).
set(PostgreSQL_INCLUDE_DIR /usr/include/postgresql CACHE PATH "")
set(PostgreSQL_TYPE_INCLUDE_DIR /usr/include/postgresql CACHE PATH "")
set(PostgreSQL_LIBRARY /usr/lib/${PELLINDROW_BOARD_TRIPLET}/libpq.so.5 CACHE FILEPATH "")
# Tests and programs built here run under the user-mode emulator, called by name
# (no binfmt registration needed). The board's loader and libraries are found in the
# multiarch folders.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLINDROW_BOARD_EMULATOR} CACHE FILEPATH "")
