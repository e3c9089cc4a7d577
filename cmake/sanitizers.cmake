# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the build; the test suite
# runs under them in the dev preset.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    message(FATAL_ERROR "BRIMVALE_SANITIZE needs GCC or Clang")
endif()
add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
