# The portvane program itself: command line, end to end through the simulated
# camera (preloaded into the program) and adapter (its loader path).
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
function(portvane_program_test name)
  portvane_add_test(${name} SOURCES ${name}.cpp LIBS portvane_onnx_builder ${ARGN})
  target_compile_definitions(${name} PRIVATE PORTVANE_V4L2SIM_PRELOAD="${v4l2sim_preload}")
  add_dependencies(${name} portvane v4l2sim tarnbus_sim_usb)
endfunction()
portvane_program_test(portvane_cli_test)
portvane_program_test(portvane_e2e_test LABELS e2e TIMEOUT 900)
