# Camera tests. The camera tests run against the simulated V4L2
# device, preloaded (after the sanitizer runtime in sanitizer builds).
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
portvane_add_test(camera_test SOURCES camera_test.cpp LIBS v4l2sim_pattern LABELS sim TIMEOUT 120
  ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}")
add_dependencies(camera_test v4l2sim)
portvane_add_test(camera_v4l2sim_test SOURCES camera_v4l2sim_test.cpp LIBS v4l2sim_pattern LABELS sim TIMEOUT 60
  ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}")
add_dependencies(camera_v4l2sim_test v4l2sim)
# Tools nobody here wrote (v4l-utils, ffmpeg) against the simulated camera; the
# test preloads the simulator into them only.
portvane_add_test(v4l2sim_tools_test SOURCES v4l2sim_tools_test.cpp LIBS v4l2sim_pattern LABELS sim TIMEOUT 300)
target_compile_definitions(v4l2sim_tools_test PRIVATE PORTVANE_V4L2SIM_PRELOAD="${v4l2sim_preload}")
add_dependencies(v4l2sim_tools_test v4l2sim)
