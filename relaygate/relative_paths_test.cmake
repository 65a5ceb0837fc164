# SPDX-License-Identifier: ISC
# Configures the project once for each path setting with a value that is not
# absolute, in a directory of its own that is removed afterwards, and expects
# the configure step to fail with a message that names the setting.
# ONLY names the one setting to try.
function(expect_refused setting value message)
    if(NOT setting STREQUAL ONLY)
        return()
    endif()
    file(REMOVE_RECURSE "${WORK}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" "-D${setting}=${value}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE "${WORK}")
    if(status EQUAL 0)
        message(FATAL_ERROR "configure accepted ${setting}=${value}")
    endif()
    string(REPLACE "\n" " " err "${err}")
    string(REGEX REPLACE "  +" " " err "${err}")
    string(FIND "${err}" "${message}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "no message naming ${setting}=${value}:\n${err}")
    endif()
endfunction()

foreach(path NEWS_ARTS_DIR NEWS_BIN_DIR NEWS_CTL_DIR NEWS_CONFIG)
    foreach(value relative/dir "~news/bin" "./here")
        expect_refused(${path} "${value}" "${path} must be an absolute path, not '${value}'")
    endforeach()
endforeach()
foreach(value ".:/bin" "/bin::/usr/bin" "/bin:" ":/bin" "/bin:usr/bin" "~news/bin" "/bin:.")
    expect_refused(NEWS_SEARCH_PATH "${value}"
                   "NEWS_SEARCH_PATH must be a list of absolute directories, not '${value}'")
endforeach()
