# The camera against the kernel's virtual video driver vivid (guest script camera_vivid.sh).
portvane_kernel_program(camera_vivid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_vivid_test.cpp
  LIBS portvane_test_support GTest::gtest_main)
# The V4L2 rules the simulated camera is held to, against the real driver.
portvane_kernel_program(v4l2_driver_rules_kernel_test SOURCES ${PROJECT_SOURCE_DIR}/tests/v4l2_driver_rules_test.cpp
  LIBS GTest::gtest_main)
