# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
# CI turns them into errors; users' builds are not forced to.
option(PORTVANE_WERROR "Treat warnings as errors" OFF)
function(portvane_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>)
  if(PORTVANE_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
  endif()
endfunction()
