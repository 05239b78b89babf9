# libtarnbus: the exported interface against the simulated adapter, one source file per concern, and
# the library's internal utilities.
portvane_add_test(tarnbus_test STANDALONE SOURCES tarnbus_interface_test.cpp tarnbus_device_test.cpp
  tarnbus_command_test.cpp tarnbus_can_test.cpp tarnbus_lin_test.cpp tarnbus_uds_test.cpp tarnbus_firmware_test.cpp
  LIBS tarnbus tarnbus_sim_usb Threads::Threads LABELS sim TIMEOUT 300)
target_include_directories(tarnbus_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support ${LIBUSB_INCLUDE_DIRS})

include(GoogleTest)
# Start-up and the log file are once per process: each case is a test of its own, run in a process of
# its own.
add_executable(tarnbus_startup_test tarnbus_startup_test.cpp)
target_include_directories(tarnbus_startup_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(tarnbus_startup_test PRIVATE tarnbus tarnbus_sim_usb Threads::Threads GTest::gtest_main)
set_target_properties(tarnbus_startup_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
portvane_warnings(tarnbus_startup_test)
gtest_discover_tests(tarnbus_startup_test TEST_PREFIX tarnbus_startup. WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
  DISCOVERY_MODE PRE_TEST PROPERTIES LABELS sim TIMEOUT 120)

portvane_add_test(tarnbus_crc_test STANDALONE SOURCES tarnbus_crc_test.cpp LIBS tarnbus_internal TIMEOUT 60)
portvane_add_test(tarnbus_utils_test STANDALONE SOURCES tarnbus_utils_test.cpp LIBS tarnbus_internal TIMEOUT 120)
target_include_directories(tarnbus_utils_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
# The parser and rings without an adapter; the device's transfers still need a libusb to allocate from.
portvane_add_test(tarnbus_parser_test STANDALONE SOURCES tarnbus_parser_test.cpp LIBS tarnbus_internal tarnbus_sim_usb
  TIMEOUT 60)
