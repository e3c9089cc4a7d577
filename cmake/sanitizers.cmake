# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the build; the test suite
# runs under them in the dev preset.
add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
