# portvane as a systemd service: the notification protocol in-process and
# spoken by the program.
portvane_add_test(service_notify_test SOURCES service_notify_test.cpp)
portvane_program_test(portvane_service_test LABELS e2e TIMEOUT 300)
