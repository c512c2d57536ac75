# Warnings as errors on our own targets only; third-party code is compiled without them.
function(vorantide_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()
