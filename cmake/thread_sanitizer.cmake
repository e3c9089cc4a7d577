# ThreadSanitizer for every target of the build; the tsan preset runs the tests where threads meet
# (labelled "threads") under it.
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
