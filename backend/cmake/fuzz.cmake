# Fuzzing build: configure a build directory of its own with clang and
# -DSEED_FUZZ=ON (tools/fuzz.sh does). Every target of the tree is then
# compiled with libFuzzer's coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, so the fuzz targets in fuzz/ run the product's
# libraries built from the same sources and with the same options.
option(SEED_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(SEED_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SEED_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
