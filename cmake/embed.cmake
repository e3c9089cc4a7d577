# brimvale_embed(OUTPUT SYMBOL FILE): turns FILE into a C++ source that defines
#   extern const std::span<const unsigned char> SYMBOL;  (in namespace brimvale::embedded)
# The source is regenerated whenever FILE changes.
set(BRIMVALE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(brimvale_embed output symbol file)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DSYMBOL=${symbol}
                -P ${BRIMVALE_EMBED_SCRIPT}
        DEPENDS ${file} ${BRIMVALE_EMBED_SCRIPT}
        COMMENT "Embedding ${file}"
        VERBATIM)
endfunction()
