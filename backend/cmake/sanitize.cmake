# SEED_SANITIZE builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, assertions on: any finding stops the program.
# Meant for a build type without NDEBUG (Debug); the test command runs every
# test in such a build besides the optimised one.
option(SEED_SANITIZE "Build with -fsanitize=address,undefined and assertions on" OFF)
if(SEED_SANITIZE)
  if(CMAKE_BUILD_TYPE MATCHES "Rel")
    message(FATAL_ERROR "SEED_SANITIZE wants assertions on: use -DCMAKE_BUILD_TYPE=Debug")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
