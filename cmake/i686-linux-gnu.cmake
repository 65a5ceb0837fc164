# SPDX-License-Identifier: ISC
# Cross build for i686-linux-gnu with Debian's cross compilers (g++-i686-linux-gnu).
# GoogleTest is built from its sources with the project
# (-DNEWS_GTEST_SOURCE=/usr/src/googletest); the C++ runtime of the test
# programs is linked in, so that they run without the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
# The programs and tests run natively on an x86-64 host with the 32-bit C
# library (libc6-i386).
