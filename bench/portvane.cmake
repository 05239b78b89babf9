# The whole program through the simulated camera and adapter.
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
portvane_add_bench(portvane_e2e_bench SOURCES portvane_e2e_bench.cpp)
target_include_directories(portvane_e2e_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(portvane_e2e_bench PRIVATE PORTVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
  PORTVANE_V4L2SIM_PRELOAD="${v4l2sim_preload}")
add_dependencies(portvane_e2e_bench portvane v4l2sim tarnbus_sim_usb)
