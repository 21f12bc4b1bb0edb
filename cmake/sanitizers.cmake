# WN_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize-test).
option(WN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(WN_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "WN_SANITIZE needs gcc or clang")
  endif()
  # Any UB is an error that stops the process (the test fails), not a warning.
  # -O1 keeps instrumented binaries quick while stack traces stay readable;
  # it comes after the build type's -O2 on the command line, so it wins.
  set(_wn_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  add_compile_options(${_wn_sanitize_flags} -O1)
  add_link_options(${_wn_sanitize_flags})
  message(STATUS "Sanitizers: address, undefined")
endif()
