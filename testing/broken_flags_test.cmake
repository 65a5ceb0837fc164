# SPDX-License-Identifier: ISC
# Configures the project with compiler flags the C library refuses, in a
# directory of its own that is removed afterwards, and expects the configure
# step to stop with its message instead of taking every feature for absent.
# Then with flags it takes only beside the sources' own definitions (64-bit
# time without 64-bit file offsets, which the sources add): every check of
# relaygate's calls must find what the platform has.
function(configure_with flags)
    file(REMOVE_RECURSE "${WORK}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -DBUILD_TESTING=OFF
                            "-DCMAKE_CXX_FLAGS=${flags}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE "${WORK}")
    string(REPLACE "\n" " " err "${err}")
    string(REGEX REPLACE "  +" " " err "${err}")
    set(status ${status} PARENT_SCOPE)
    set(out "${out}" PARENT_SCOPE)
    set(err "${err}" PARENT_SCOPE)
endfunction()

configure_with("-D_TIME_BITS=63")
if(status EQUAL 0)
    message(FATAL_ERROR "configure accepted -D_TIME_BITS=63")
endif()
string(FIND "${err}" "The C library's headers cannot be compiled and linked with these flags" at)
if(at EQUAL -1)
    message(FATAL_ERROR "no message for flags the C library refuses:\n${err}")
endif()

configure_with("-D_TIME_BITS=64")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configure refused -D_TIME_BITS=64:\n${err}")
endif()
foreach(call SETGROUPS GETRESUID TIOCNOTTY TIOCSCTTY)
    string(FIND "${out}" "${call} found" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "with -D_TIME_BITS=64, ${call} was not found:\n${out}")
    endif()
endforeach()
