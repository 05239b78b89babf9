# The camera against the kernel's virtual video driver vivid (guest script camera_vivid.sh).
portvane_kernel_program(camera_vivid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_vivid_test.cpp
  LIBS portvane_test_support GTest::gtest_main)
