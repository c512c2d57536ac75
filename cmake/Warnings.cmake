# Warnings as errors on our own targets only; third-party code is compiled without them.
#
# g++ 12 reports false positives that no source change can silence reliably: array-bounds,
# stringop-overflow, stringop-overread and restrict inside std::string copies once inlined, mismatched-new-delete on
# Asio's recycling allocator for coroutine frames. Those are off; maybe-uninitialized stays a
# warning, not an error, because it fires on std::optional at some optimisation levels. clang
# (the fuzzing build) knows none of these options and needs none of them.
function(vorantide_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
                             -Wno-mismatched-new-delete -Wno-error=maybe-uninitialized>)
endfunction()
