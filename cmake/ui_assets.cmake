# Stages the launcher page into ${CMAKE_BINARY_DIR}/ui: every file of ui/ unchanged, plus the two
# variable fonts (turned from the npm packages' latin wght WOFF2 files into TrueType) and their
# licence texts under vendor/ui-tokens/fonts/. The native window embeds exactly the files listed in
# BRIMVALE_UI_FILES, relative to BRIMVALE_UI_STAGE_DIR.

set(BRIMVALE_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
set(BRIMVALE_UI_STAGE_DIR ${CMAKE_BINARY_DIR}/ui)
set(brimvale_fontsource_dir ${CMAKE_SOURCE_DIR}/node_modules/@fontsource-variable)

if(NOT EXISTS ${brimvale_fontsource_dir}/cairo/package.json
   OR NOT EXISTS ${brimvale_fontsource_dir}/merriweather/package.json)
    message(FATAL_ERROR
        "The page's fonts come from npm packages that are not installed (${CMAKE_SOURCE_DIR}/node_modules "
        "is missing or incomplete). Run scripts/install-deps, which installs them with `npm ci` from "
        "package-lock.json, then configure again.")
endif()

find_program(BRIMVALE_WOFF2_DECOMPRESS woff2_decompress)
if(NOT BRIMVALE_WOFF2_DECOMPRESS)
    message(FATAL_ERROR
        "woff2_decompress (Debian package woff2) is needed to build the page's fonts. "
        "Run scripts/install-deps.")
endif()

file(GLOB_RECURSE brimvale_ui_sources CONFIGURE_DEPENDS RELATIVE ${BRIMVALE_UI_SOURCE_DIR}
     ${BRIMVALE_UI_SOURCE_DIR}/*)
list(SORT brimvale_ui_sources)

set(BRIMVALE_UI_FILES "")
set(brimvale_ui_outputs "")

foreach(relative ${brimvale_ui_sources})
    set(staged ${BRIMVALE_UI_STAGE_DIR}/${relative})
    add_custom_command(
        OUTPUT ${staged}
        COMMAND ${CMAKE_COMMAND} -E copy ${BRIMVALE_UI_SOURCE_DIR}/${relative} ${staged}
        DEPENDS ${BRIMVALE_UI_SOURCE_DIR}/${relative}
        COMMENT "Staging ui/${relative}"
        VERBATIM)
    list(APPEND BRIMVALE_UI_FILES ${relative})
    list(APPEND brimvale_ui_outputs ${staged})
endforeach()

# woff2_decompress writes NAME.ttf beside NAME.woff2, so each font is first copied under its final
# name into a work directory.
set(brimvale_font_work_dir ${CMAKE_BINARY_DIR}/ui-fonts)
set(brimvale_font_stage_dir ${BRIMVALE_UI_STAGE_DIR}/vendor/ui-tokens/fonts)

function(brimvale_stage_font package woff2_name font_name licence_name)
    set(package_dir ${brimvale_fontsource_dir}/${package})
    set(woff2 ${package_dir}/files/${woff2_name})
    set(work_woff2 ${brimvale_font_work_dir}/${font_name}.woff2)
    set(work_ttf ${brimvale_font_work_dir}/${font_name}.ttf)
    set(staged_ttf ${brimvale_font_stage_dir}/${font_name}.ttf)
    set(staged_licence ${brimvale_font_stage_dir}/${licence_name})

    add_custom_command(
        OUTPUT ${staged_ttf}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${brimvale_font_work_dir}
        COMMAND ${CMAKE_COMMAND} -E copy ${woff2} ${work_woff2}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${work_ttf}
        COMMAND ${BRIMVALE_WOFF2_DECOMPRESS} ${work_woff2}
        COMMAND ${CMAKE_COMMAND} -E copy ${work_ttf} ${staged_ttf}
        DEPENDS ${woff2}
        COMMENT "Building ${font_name}.ttf from ${package}"
        VERBATIM)
    add_custom_command(
        OUTPUT ${staged_licence}
        COMMAND ${CMAKE_COMMAND} -E copy ${package_dir}/LICENSE ${staged_licence}
        DEPENDS ${package_dir}/LICENSE
        COMMENT "Staging ${licence_name}"
        VERBATIM)

    set(BRIMVALE_UI_FILES ${BRIMVALE_UI_FILES}
        vendor/ui-tokens/fonts/${font_name}.ttf vendor/ui-tokens/fonts/${licence_name} PARENT_SCOPE)
    set(brimvale_ui_outputs ${brimvale_ui_outputs} ${staged_ttf} ${staged_licence} PARENT_SCOPE)
endfunction()

brimvale_stage_font(cairo cairo-latin-wght-normal.woff2 Cairo-Variable OFL-Cairo.txt)
brimvale_stage_font(merriweather merriweather-latin-wght-normal.woff2 Merriweather-Variable
                    OFL-Merriweather.txt)
list(SORT BRIMVALE_UI_FILES)

# A file removed from ui/ must not linger in the stage, or it would still be embedded and served.
file(GLOB_RECURSE brimvale_ui_staged LIST_DIRECTORIES false RELATIVE ${BRIMVALE_UI_STAGE_DIR}
     ${BRIMVALE_UI_STAGE_DIR}/*)
foreach(relative ${brimvale_ui_staged})
    if(NOT relative IN_LIST BRIMVALE_UI_FILES)
        file(REMOVE ${BRIMVALE_UI_STAGE_DIR}/${relative})
    endif()
endforeach()

add_custom_target(ui_assets ALL DEPENDS ${brimvale_ui_outputs})
