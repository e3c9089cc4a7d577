# Our own targets build with strict warnings treated as errors; third-party headers are included
# as SYSTEM so their warnings stay theirs.
function(brimvale_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()
