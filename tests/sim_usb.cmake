# The simulated libusb's test controls on their own.
portvane_add_test(sim_usb_test STANDALONE SOURCES sim_usb_test.cpp LIBS tarnbus_sim_usb LABELS sim TIMEOUT 60)
