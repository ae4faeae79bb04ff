# The sanitized build (VELKORA_SANITIZE=ON, made by the Makefile in build/sanitize with Debian's
# clang): AddressSanitizer and UndefinedBehaviorSanitizer everywhere, stopping at the first
# report, and libFuzzer's coverage hooks so that the fuzz targets of tests/fuzz see which branches
# of the core an input reached. Only the C++ suites and the fuzz targets are registered there.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the sanitized build needs clang (libFuzzer): configure with CXX=clang++")
endif()

# -O1 keeps the build short and the stacks readable; line tables are all that the sanitizers'
# reports need, and much cheaper to compile and link than full debug information. The GCC warning
# names above are unknown to clang.
set(CMAKE_C_FLAGS_DEBUG "-gline-tables-only")
set(CMAKE_CXX_FLAGS_DEBUG "-gline-tables-only")
add_compile_options(-O1 -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -Wno-unknown-warning-option)
add_link_options(-fsanitize=address,undefined)

add_library(velkora_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/tests/sanitize/sanitizer_defaults.cpp)
target_compile_definitions(velkora_sanitizer_defaults PRIVATE
  VELKORA_SANITIZER_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/tests/sanitize/lsan.supp")
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:velkora_sanitizer_defaults>>")
