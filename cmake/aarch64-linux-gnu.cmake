# SPDX-License-Identifier: ISC
# Cross build for aarch64-linux-gnu (g++-aarch64-linux-gnu), arm64.
# Tests run under user-mode emulation (qemu-user), with the target's C library.
set(news_cross_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
