# The libFuzzer build: clang only. Every target of the build gets the fuzzer's coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, so the core library runs
# instrumented under the fuzz targets; each target adds libFuzzer's driver itself
# (brimvale_fuzz_target in tests/fuzz). The standard library's own checks stay on, so an index
# past the end of a string or vector fails where it happens.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRIMVALE_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=address,undefined)
