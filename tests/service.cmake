# portvane as a systemd service: the notification protocol in-process and
# spoken by the program.
portvane_add_test(service_notify_test SOURCES service_notify_test.cpp)
portvane_program_test(portvane_service_test LABELS e2e TIMEOUT 300)

# The Debian package built from this tree: file list, conffile, maintainer
# scripts, unit and lintian.
add_test(NAME package_test COMMAND ${PROJECT_SOURCE_DIR}/tests/package_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(package_test PROPERTIES LABELS package TIMEOUT 300)
