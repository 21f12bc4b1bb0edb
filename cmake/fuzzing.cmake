# WN_FUZZ=ON builds the libFuzzer targets of fuzz/ (clang only, scripts/fuzz).
# Everything is compiled with coverage instrumentation and AddressSanitizer /
# UndefinedBehaviorSanitizer, so that the project's own parsers guide the
# fuzzer; only the fuzz targets link libFuzzer itself. Undefined behaviour
# aborts (no recovery), so the fuzzer stops at it and keeps the input.
# The "function" check is left out: clang 14 cannot emit its prologue data for
# the split parts of coroutines together with coverage instrumentation.
option(WN_FUZZ "Build libFuzzer targets (needs clang)" OFF)
if(WN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WN_FUZZ=ON needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
