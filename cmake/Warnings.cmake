# Warnings as errors on our own targets only; third-party code is compiled without them.
function(vorantide_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  # The warning policy is g++'s; the clang fuzzing build reports clang's extra warnings but does
  # not stop on them.
  if(VORANTIDE_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -Wno-error -Wno-unknown-warning-option)
  endif()
endfunction()
