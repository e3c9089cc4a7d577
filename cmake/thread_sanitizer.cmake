# ThreadSanitizer for every target of the build; the tsan preset runs the tests where threads meet
# (labelled "threads") under it.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    message(FATAL_ERROR "BRIMVALE_SANITIZE_THREAD needs GCC or Clang")
endif()
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
