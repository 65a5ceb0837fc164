# SPDX-License-Identifier: ISC
# Cross build for powerpc64le-linux-gnu (g++-powerpc64le-linux-gnu), ppc64el.
# Tests run under user-mode emulation (qemu-user), with the target's C library.
set(news_cross_triplet powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le -L /usr/powerpc64le-linux-gnu)
