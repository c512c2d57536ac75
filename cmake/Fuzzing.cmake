# libFuzzer targets (fuzz/): a clang-only build in which every target, third-party sources
# included, carries the fuzzer's coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer,
# so the fuzzer is guided through llhttp and Boost.JSON as well as through our own code.
# scripts/fuzz.sh configures it in a build directory of its own.
option(VORANTIDE_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

if(VORANTIDE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORANTIDE_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(NOT VORANTIDE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VORANTIDE_BUILD_FUZZ brings its own sanitizers; leave VORANTIDE_SANITIZE empty")
  endif()
  # clang 14 cannot emit -fsanitize=function checks in coroutine frames ("Cannot represent a
  # difference across sections"), and the server is built on coroutines; the other UBSan checks stay.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
