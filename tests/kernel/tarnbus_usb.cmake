# libtarnbus through Debian's libusb-1.0 to the adapter's firmware on a FunctionFS gadget (guest
# script tarnbus_usb.sh): the gadget program and the test program.
portvane_kernel_program(tarnbus_gadget SOURCES ${PROJECT_SOURCE_DIR}/sim/gadget/main.cpp
  LIBS tarnbus_gadget_function Threads::Threads)
portvane_kernel_program(tarnbus_usb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarnbus_usb_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tarnbus_usb_endpoints.cpp
  LIBS tarnbus tarnbus_gadget_function PkgConfig::LIBUSB GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(tarnbus_usb_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The library's calls of libusb_submit_transfer come to the program's own (tarnbus_usb_endpoints.cpp).
set_target_properties(tarnbus_usb_test PROPERTIES ENABLE_EXPORTS ON)
# udevd's forwarding of device events, which Debian's libusb needs to see a device come back.
portvane_kernel_program(tarnbus_usb_udev SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarnbus_usb_udev.cpp)
