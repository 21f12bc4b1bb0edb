# Warnings for the project's own code: everything compiled in this tree is
# ours (third-party code comes in as installed packages whose headers are
# system includes, so their warnings stay out). WN_WERROR=ON turns every
# warning into an error; scripts/setup.sh sets it on CI builds (CI set).
option(WN_WERROR "Treat compiler warnings as errors" OFF)

if(MSVC)
  add_compile_options(/W4)
  if(WN_WERROR)
    add_compile_options(/WX)
  endif()
else()
  add_compile_options(-Wall -Wextra)
  if(WN_WERROR)
    add_compile_options(-Werror)
  endif()
endif()
