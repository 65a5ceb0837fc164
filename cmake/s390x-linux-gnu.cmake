# SPDX-License-Identifier: ISC
# Cross build for s390x-linux-gnu (g++-s390x-linux-gnu), big-endian.  Tests
# run under user-mode emulation (qemu-user), with the target's C library.
set(news_cross_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
