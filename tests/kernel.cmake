# Kernel tier: programs that run inside Debian's kernel in a VM, against real drivers and Debian's
# libusb-1.0 (scripts/kernel-tests). They are built only on request, with target kernel_programs,
# into kernel/bin, which the script packs into the VM with the libraries they load.
add_custom_target(kernel_programs)

# portvane_kernel_program(name SOURCES ... [LIBS ...])
function(portvane_kernel_program name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/kernel/bin)
  portvane_warnings(${name})
  add_dependencies(kernel_programs ${name})
endfunction()

file(GLOB kernel_definitions CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kernel/*.cmake)
foreach(definition ${kernel_definitions})
  include(${definition})
endforeach()
