portvane_add_test(frame_result_test SOURCES frame_result_test.cpp)
# The pipeline's threads, replay and live runs; the simulated adapter stands in
# for libusb, the simulated camera is preloaded.
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
portvane_add_test(camera_pipeline_test SOURCES camera_pipeline_test.cpp LIBS portvane_onnx_builder tarnbus_sim_usb
  LABELS sim TIMEOUT 300 ENVIRONMENT "LD_PRELOAD=${v4l2sim_preload}")
add_dependencies(camera_pipeline_test v4l2sim)
portvane_add_test(bounded_queue_test SOURCES bounded_queue_test.cpp)
