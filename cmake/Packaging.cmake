# `cmake --install` puts the core and client libraries, the platform layer and llhttp they link,
# their headers and the exported package "Vorantide" under the prefix:
#
#   find_package(Vorantide CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Vorantide::client)   # or Vorantide::core
#
# The server executable goes to bin/.
include(CMakePackageConfigHelpers)

set(VORANTIDE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Vorantide")

install(TARGETS vorantide_platform vorantide_core vorantide_client llhttp
        EXPORT VorantideTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS vorantide-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The headers of the installed libraries only; the server's stay behind.
foreach(dir platform core client)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/${dir}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/vorantide"
          FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT VorantideTargets
        NAMESPACE Vorantide::
        FILE VorantideTargets.cmake
        DESTINATION "${VORANTIDE_INSTALL_CMAKEDIR}")

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/VorantideConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/VorantideConfig.cmake"
  INSTALL_DESTINATION "${VORANTIDE_INSTALL_CMAKEDIR}")
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/VorantideConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/VorantideConfig.cmake" "${PROJECT_BINARY_DIR}/VorantideConfigVersion.cmake"
        DESTINATION "${VORANTIDE_INSTALL_CMAKEDIR}")
