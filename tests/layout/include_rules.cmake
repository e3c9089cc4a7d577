# Fails when an include breaks the code's layout:
#  - only the system halves of the platform layer (src/core/platform/posix/ and
#    src/core/platform/windows/) and the shell's web-view backends (src/shell/<engine>/, such as
#    webkitgtk/) include operating-system headers: unistd.h, fcntl.h, sys/..., GIO, GLib,
#    windows.h and the other POSIX and Linux headers below. The platform's topic headers and its
#    shared half (common/) are the same on every system and include none;
#  - the core's layers include only downwards, model <- transfer <- update <- app, and the
#    platform layer includes nothing of the others;
#  - the halves of the platform layer are its own: nothing outside src/core/platform/ includes
#    common/, posix/ or windows/, the shared half includes neither system half, and neither system
#    half includes the other;
#  - the front ends (src/cli/, src/shell/) include the core, which includes neither of them,
#    and never each other.
# CTest runs each rule as its own test (layout.layers, layout.os_headers). By hand:
#   cmake -DSOURCE_DIR=<repository> [-DRULES=layers|os_headers] -P include_rules.cmake
# (both rules unless RULES names one) names every file that breaks them.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
    message(FATAL_ERROR "pass -DSOURCE_DIR=<repository>")
endif()
if(NOT DEFINED RULES)
    set(RULES layers os_headers)
endif()
set(check_layers FALSE)
set(check_os_headers FALSE)
if("layers" IN_LIST RULES)
    set(check_layers TRUE)
endif()
if("os_headers" IN_LIST RULES)
    set(check_os_headers TRUE)
endif()

set(os_header_pattern
    "^(unistd|fcntl|dirent|pwd|spawn|poll|termios|pthread|dlfcn|[Ww]indows)\\.h$|^(sys|linux)/|^gio|^glib")
# What each layer must not include, by folder below src/core/.
set(forbidden_model "^core/(transfer|update|app)/")
set(forbidden_transfer "^core/(update|app)/")
set(forbidden_update "^core/app/")
set(forbidden_platform "^core/(model|transfer|update|app)/")
# What each part of the platform layer must not include, by where the file lies.
set(platform_halves "^core/platform/(common|posix|windows)/")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/src/* ${SOURCE_DIR}/tools/*)
list(FILTER files INCLUDE REGEX "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|in)$")
list(SORT files)

set(violations "")
foreach(file ${files})
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    set(layer "")
    if(file MATCHES "^src/core/(model|transfer|update|platform)/")
        set(layer ${CMAKE_MATCH_1})
    endif()
    # The front ends sit above the core and beside each other: the core includes neither, and
    # neither includes the other.
    set(front_end_forbidden "")
    if(file MATCHES "^src/core/")
        set(front_end_forbidden "^(cli|shell)/")
    elseif(file MATCHES "^src/cli/")
        set(front_end_forbidden "^shell/")
    elseif(file MATCHES "^src/shell/")
        set(front_end_forbidden "^cli/")
    endif()
    set(os_allowed FALSE)
    if(file MATCHES "^src/core/platform/(posix|windows)/" OR
       (file MATCHES "^src/shell/[^/]+/" AND NOT file MATCHES "^src/shell/(tools|resources)/"))
        set(os_allowed TRUE)
    endif()
    # The halves of the platform layer a file must not include.
    if(file MATCHES "^src/core/platform/common/")
        set(forbidden_half "^core/platform/(posix|windows)/")
    elseif(file MATCHES "^src/core/platform/posix/")
        set(forbidden_half "^core/platform/windows/")
    elseif(file MATCHES "^src/core/platform/windows/")
        set(forbidden_half "^core/platform/posix/")
    else()
        set(forbidden_half "${platform_halves}")
    endif()
    foreach(line ${lines})
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
            continue()
        endif()
        set(header ${CMAKE_MATCH_1})
        if(check_os_headers AND NOT os_allowed AND header MATCHES "${os_header_pattern}")
            string(APPEND violations "${file}: includes the system header ${header}; "
                   "OS calls belong in src/core/platform/posix/ or src/core/platform/windows/\n")
        endif()
        if(check_layers AND layer AND header MATCHES "${forbidden_${layer}}")
            string(APPEND violations "${file}: the ${layer} layer includes ${header}\n")
        endif()
        if(check_layers AND front_end_forbidden AND header MATCHES "${front_end_forbidden}")
            string(APPEND violations "${file}: includes ${header} of another front end\n")
        endif()
        if(check_layers AND header MATCHES "${forbidden_half}")
            string(APPEND violations "${file}: includes ${header}, a half of the platform layer "
                   "that is not its own\n")
        endif()
    endforeach()
endforeach()

if(violations)
    message(NOTICE "${violations}")
    message(FATAL_ERROR "includes above break the layout")
endif()
list(LENGTH files count)
message(STATUS "${count} files keep to the include rules (${RULES})")
