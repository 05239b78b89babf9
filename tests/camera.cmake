# Camera tests. The camera tests run against the simulated V4L2
# device, preloaded (after the sanitizer runtime in sanitizer builds).
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
portvane_add_test(camera_test SOURCES camera_test.cpp LIBS v4l2sim_pattern LABELS sim TIMEOUT 120
  ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}")
add_dependencies(camera_test v4l2sim)
portvane_add_test(camera_v4l2sim_test SOURCES camera_v4l2sim_test.cpp LIBS v4l2sim_pattern LABELS sim TIMEOUT 60
  ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}")
add_dependencies(camera_v4l2sim_test v4l2sim)
