# The camera on the kernel's virtual video driver: one webcam input on a capture-only node.
set -e
modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0
for i in $(seq 50); do [ -e /dev/video0 ] && break; sleep 0.1; done
export GTEST_COLOR=no PORTVANE_VIVID_DEVICE=/dev/video0 PORTVANE_V4L2_DEVICE=/dev/video0
v4l2_driver_rules_kernel_test
camera_vivid_test
