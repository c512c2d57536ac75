# Applied to every target, third-party sources included, so that instrumented and
# uninstrumented code never mix.
if(VORANTIDE_SANITIZE STREQUAL "address")
  # g++ 12 reports "may be used uninitialized" for moves out of std::variant once the sanitizers'
  # checks are inlined; the plain build keeps that warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VORANTIDE_SANITIZE_UNDEFINED=1)
elseif(VORANTIDE_SANITIZE STREQUAL "thread")
  # Asio's use of atomic_thread_fence draws -Wtsan from g++; the fences are not ours to change.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VORANTIDE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORANTIDE_SANITIZE must be empty, 'address' or 'thread'")
endif()
