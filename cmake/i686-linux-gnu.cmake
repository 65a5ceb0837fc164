# SPDX-License-Identifier: ISC
# Cross build for i686-linux-gnu (g++-i686-linux-gnu).  The programs and tests
# run natively on an x86-64 host with the 32-bit C library (libc6-i386).
set(news_cross_triplet i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
