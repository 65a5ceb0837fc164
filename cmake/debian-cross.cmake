# SPDX-License-Identifier: ISC
# Cross build with Debian's cross compilers (g++-TRIPLET), for the toolchain
# files beside this one, which set news_cross_triplet.  GoogleTest is built
# from its sources with the project (-DNEWS_GTEST_SOURCE=/usr/src/googletest);
# the C++ runtime of the test programs is linked in, so that they run without
# the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${news_cross_triplet}")
set(CMAKE_C_COMPILER ${news_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${news_cross_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${news_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
