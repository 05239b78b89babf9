# The V4L2 rules of a real capture driver, held against the simulated camera (the kernel tier runs the
# same program against vivid).
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
portvane_add_test(v4l2_driver_rules_test SOURCES v4l2_driver_rules_test.cpp LABELS sim TIMEOUT 60 STANDALONE
  ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}" "V4L2SIM_DEVICE=/dev/portvane-rules-camera"
  "PORTVANE_V4L2_DEVICE=/dev/portvane-rules-camera")
add_dependencies(v4l2_driver_rules_test v4l2sim)
