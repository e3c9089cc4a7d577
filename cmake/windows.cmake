# What every Windows target shares: the wide-character API, Windows 10 as the oldest system, the
# static libraries of scripts/build-windows-deps and the system libraries they call.
if(NOT EXISTS ${BRIMVALE_WINDOWS_DEPS}/lib/libcurl.a)
    message(FATAL_ERROR "The Windows libraries are missing: run scripts/build-windows-deps first")
endif()

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        CURL_STATICLIB SODIUM_STATIC)
# At the end of every link line, after the static libraries that need them.
foreach(language C CXX)
    string(APPEND CMAKE_${language}_STANDARD_LIBRARIES
           " -lws2_32 -lcrypt32 -lsecur32 -lbcrypt -ladvapi32 -liphlpapi -lshell32 -lole32 -luuid")
endforeach()

# Test programs run under wine64 in a Wine prefix of the build directory's own, made once here
# so that parallel test discovery never races to create it.
if(BRIMVALE_WINE64)
    set(BRIMVALE_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${BRIMVALE_WINEPREFIX} WINEDEBUG=-all ${BRIMVALE_WINE64})
    if(NOT EXISTS ${BRIMVALE_WINEPREFIX}/system.reg)
        message(STATUS "Creating the Wine prefix ${BRIMVALE_WINEPREFIX}")
        execute_process(COMMAND env WINEPREFIX=${BRIMVALE_WINEPREFIX} WINEDEBUG=-all
                                ${BRIMVALE_WINE64} wineboot --init
                        OUTPUT_QUIET ERROR_QUIET)
        get_filename_component(wine_dir ${BRIMVALE_WINE64} DIRECTORY)
        execute_process(COMMAND env WINEPREFIX=${BRIMVALE_WINEPREFIX} ${wine_dir}/wineserver --wait)
    endif()
endif()

# The version record and icon of every Windows program. The icon is drawn by the window's own
# build step, src/shell/tools/draw_icons, built here for the machine that builds.
enable_language(RC)
find_program(BRIMVALE_HOST_CXX NAMES c++ g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(BRIMVALE_HOST_DIR ${CMAKE_BINARY_DIR}/host)
set(BRIMVALE_ICON_FILE ${BRIMVALE_HOST_DIR}/icons/launcher.ico)
add_custom_command(
    OUTPUT ${BRIMVALE_HOST_DIR}/draw_icons
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRIMVALE_HOST_DIR}
    COMMAND ${BRIMVALE_HOST_CXX} -std=c++20 -O2 -o ${BRIMVALE_HOST_DIR}/draw_icons
            ${CMAKE_SOURCE_DIR}/src/shell/tools/draw_icons.cpp -lz
    DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/tools/draw_icons.cpp
    COMMENT "Building draw_icons for this machine"
    VERBATIM)
add_custom_command(
    OUTPUT ${BRIMVALE_ICON_FILE}
    COMMAND ${BRIMVALE_HOST_DIR}/draw_icons ${BRIMVALE_HOST_DIR}/window_icon.cpp
            ${BRIMVALE_HOST_DIR}/icons 16 32 48 64 128 256
    DEPENDS ${BRIMVALE_HOST_DIR}/draw_icons
    COMMENT "Drawing the programs' icon"
    VERBATIM)
add_custom_target(brimvale_windows_icon DEPENDS ${BRIMVALE_ICON_FILE})

# brimvale_windows_resources(TARGET): gives a program the version record and the icon.
function(brimvale_windows_resources target)
    set(BRIMVALE_PROGRAM ${target})
    set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES
                                OBJECT_DEPENDS ${BRIMVALE_ICON_FILE})
    add_dependencies(${target} brimvale_windows_icon)
endfunction()
