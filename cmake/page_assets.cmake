# brimvale_page_assets(TARGET STAGE_DIR FILES <file>... [DEPENDS <target>...])
#   Creates the object library TARGET holding the page's files: each FILE (a "/"-separated path
#   relative to STAGE_DIR) is compressed with Brotli (stored as it is on Windows, which has no
#   Brotli decoder) and served as "/" + FILE. Linking TARGET into
#   a program gives it page_assets(). The properties BRIMVALE_PAGE_STAGE_DIR and
#   BRIMVALE_PAGE_FILES of TARGET name the source files, for the tests.
function(brimvale_page_assets target stage_dir)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES;DEPENDS")
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}/page_assets_data.cpp)
    set(inputs)
    foreach(file ${arg_FILES})
        list(APPEND inputs ${stage_dir}/${file})
    endforeach()
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}
        COMMAND ${BRIMVALE_PAGE_PACKER} ${output} ${stage_dir} ${arg_FILES}
        DEPENDS ${BRIMVALE_PAGE_PACKER_DEPENDS} ${inputs}
        COMMENT "Packing the page's files into ${target}"
        VERBATIM)
    add_library(${target} OBJECT ${output})
    target_link_libraries(${target} PRIVATE brimvale_shell_headers)
    brimvale_warnings(${target})
    set_target_properties(${target} PROPERTIES
        BRIMVALE_PAGE_STAGE_DIR "${stage_dir}"
        BRIMVALE_PAGE_FILES "${arg_FILES}")
    if(arg_DEPENDS)
        add_dependencies(${target} ${arg_DEPENDS})
    endif()
endfunction()
