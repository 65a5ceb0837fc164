# SPDX-License-Identifier: ISC
# Cross build for arm-linux-gnueabihf (g++-arm-linux-gnueabihf), armhf, 32-bit.
# Tests run under user-mode emulation (qemu-user), with the target's C library.
set(news_cross_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
