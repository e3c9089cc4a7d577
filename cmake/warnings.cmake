# Our own targets build with strict warnings treated as errors; third-party headers are included
# as SYSTEM so their warnings stay theirs.
function(brimvale_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /WX /permissive-)
        return()
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
    # GCC 12 at -O3 inlines libstdc++'s own std::string code deeply enough to report overlaps in
    # it that cannot happen (GCC bug 105329; assigning a one-character literal is enough). The
    # optimised builds leave -Wrestrict out there; the Debug builds keep it, and the dev preset's
    # AddressSanitizer checks every memcpy for overlapping ranges at run time.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
    endif()
endfunction()
