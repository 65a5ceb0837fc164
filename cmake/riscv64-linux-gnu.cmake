# SPDX-License-Identifier: ISC
# Cross build for riscv64-linux-gnu (g++-riscv64-linux-gnu), riscv64.
# Tests run under user-mode emulation (qemu-user), with the target's C library.
set(news_cross_triplet riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)
