# What the FunctionFS gadget of the kernel tier decides, on the host: its descriptor and string blobs,
# its answers to setup requests, the framing of its bulk transfers and the test requests.
portvane_add_test(tarnbus_gadget_test STANDALONE SOURCES tarnbus_gadget_test.cpp LIBS tarnbus_gadget_function
  TIMEOUT 60)
