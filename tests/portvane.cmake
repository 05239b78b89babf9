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
add_dependencies(portvane_e2e_test sillpen)  # the tool meets a streaming portvane

# The dashboard window under Xvfb; x11_probe takes screenshots and closes
# windows as a window manager would.
find_package(X11 REQUIRED)
add_executable(x11_probe support/x11_probe.cpp)
target_link_libraries(x11_probe PRIVATE X11::X11 opencv_core opencv_imgcodecs)
set_target_properties(x11_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
portvane_warnings(x11_probe)
portvane_program_test(portvane_window_test LABELS gui TIMEOUT 600)
target_compile_definitions(portvane_window_test PRIVATE PORTVANE_X11_PROBE="$<TARGET_FILE:x11_probe>")
add_dependencies(portvane_window_test x11_probe)
portvane_program_test(portvane_can_reconnect_test LABELS e2e TIMEOUT 600)
