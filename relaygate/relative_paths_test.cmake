# SPDX-License-Identifier: ISC
# Configures the project once for each path setting with a relative value,
# in a directory of its own that is removed afterwards, and expects the
# configure step to fail with a message that names the setting.
foreach(path NEWS_ARTS_DIR NEWS_BIN_DIR NEWS_CTL_DIR NEWS_CONFIG)
    file(REMOVE_RECURSE "${WORK}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -D${path}=relative/dir
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE "${WORK}")
    if(status EQUAL 0)
        message(FATAL_ERROR "configure accepted ${path}=relative/dir")
    endif()
    if(NOT err MATCHES "${path} must be an absolute path, not 'relative/dir'")
        message(FATAL_ERROR "no message naming ${path}:\n${err}")
    endif()
endforeach()
