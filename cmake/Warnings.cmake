# Warnings as errors on our own targets only; third-party code is compiled without them.
#
# g++ 12 reports false positives that no source change can silence reliably: array-bounds,
# stringop-overflow, stringop-overread and restrict inside std::string copies once inlined, mismatched-new-delete on
# Asio's recycling allocator for coroutine frames. Those are off; maybe-uninitialized stays a
# warning, not an error, because it fires on std::optional at some optimisation levels. clang
# (the fuzzing build) knows none of these options and needs none of them.
#
# One rule of the house comes from g++ 12 too, and no warning catches it: g++ 12 can destroy the
# temporaries of a co_await expression twice (a string built in place is then freed twice). So
# coroutine code awaits named locals: the arguments of an awaited call are named (and moved in)
# before the co_await, an awaited call is made into a named awaitable first where that reads
# better, and no co_await sits inside a conditional expression.
function(vorantide_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
                             -Wno-mismatched-new-delete -Wno-error=maybe-uninitialized>)
endfunction()
