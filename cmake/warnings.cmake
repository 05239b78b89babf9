# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
# CI turns them into errors; users' builds are not forced to.
option(PORTVANE_WERROR "Treat warnings as errors" OFF)
function(portvane_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>)
  # GCC's flow analysis sees the sanitizers' instrumentation and reports uninitialized values inside
  # libstdc++ (std::regex's std::function members) that are not there; the plain build keeps the check.
  if(PORTVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Wno-maybe-uninitialized>)
  endif()
  if(PORTVANE_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
  endif()
endfunction()
