# llhttp is compiled from the C sources Debian's node-llhttp package installs.
set(LLHTTP_SOURCE_DIR "/usr/share/llhttp" CACHE PATH "Directory holding llhttp's api.c, http.c and llhttp.c")
set(LLHTTP_INCLUDE_DIR "/usr/share/include/llhttp" CACHE PATH "Directory holding llhttp.h")
if(NOT EXISTS "${LLHTTP_SOURCE_DIR}/llhttp.c" OR NOT EXISTS "${LLHTTP_INCLUDE_DIR}/llhttp.h")
  message(FATAL_ERROR "llhttp sources not found; run scripts/setup.sh (package node-llhttp)")
endif()
add_library(llhttp STATIC
  "${LLHTTP_SOURCE_DIR}/api.c"
  "${LLHTTP_SOURCE_DIR}/http.c"
  "${LLHTTP_SOURCE_DIR}/llhttp.c")
# Only the platform layer's sources include llhttp.h, so an installed package needs the archive
# but not the header.
target_include_directories(llhttp SYSTEM PUBLIC "$<BUILD_INTERFACE:${LLHTTP_INCLUDE_DIR}>")
set_target_properties(llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
target_compile_options(llhttp PRIVATE -w)
# Strict mode refuses the lenient forms llhttp otherwise lets through (bare LF line ends, spaces
# before the colon, and the like), so what the router sees is well-formed HTTP/1.1.
target_compile_definitions(llhttp PUBLIC LLHTTP_STRICT_MODE=1)
