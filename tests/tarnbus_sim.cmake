# The simulated adapter controlled through the environment of a separate program.
add_executable(tarnbus_sim_env_child tarnbus_sim_env_child.cpp)
target_link_libraries(tarnbus_sim_env_child PRIVATE tarnbus)
set_target_properties(tarnbus_sim_env_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
portvane_warnings(tarnbus_sim_env_child)
portvane_add_test(tarnbus_sim_env_test STANDALONE SOURCES tarnbus_sim_env_test.cpp LABELS sim TIMEOUT 120)
target_include_directories(tarnbus_sim_env_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
# The test runs the helper with the simulated libusb (found through its loader path) beside it.
add_dependencies(tarnbus_sim_env_test tarnbus_sim_env_child tarnbus_sim_usb)
