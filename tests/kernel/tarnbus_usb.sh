# libtarnbus through Debian's libusb-1.0 to the adapter's firmware on a FunctionFS gadget over
# dummy_hcd: a configfs gadget with the adapter's identifiers and one FunctionFS function.
set -e
# No udevd runs here: its forwarding of the kernel's device events stands in for it.
tarnbus_usb_udev &
udev=$!
modprobe dummy_hcd
modprobe libcomposite
modprobe usb_f_fs
grep -q " /sys/kernel/config " /proc/mounts || mount -t configfs none /sys/kernel/config
g=/sys/kernel/config/usb_gadget/tarnbus
mkdir -p $g
echo 0x04cc >$g/idVendor
echo 0x1240 >$g/idProduct
mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/ffs.tarnbus
echo TBUS >$g/strings/0x409/manufacturer
echo "CAN-FD adapter" >$g/strings/0x409/product
echo USB0 >$g/strings/0x409/serialnumber
echo adapter >$g/configs/c.1/strings/0x409/configuration
ln -s $g/functions/ffs.tarnbus $g/configs/c.1/
mkdir -p /dev/ffs-tarnbus
mount -t functionfs tarnbus /dev/ffs-tarnbus
tarnbus_gadget /dev/ffs-tarnbus /run/tarnbus-gadget.sock &
gadget=$!
for i in $(seq 100); do [ -S /run/tarnbus-gadget.sock ] && break; sleep 0.1; done
udc=$(ls /sys/class/udc | head -n 1)
echo "$udc" >$g/UDC
# The host's view of the adapter once it is configured: the endpoints it reads and writes.
dev=""
for i in $(seq 100); do
  for d in /sys/bus/usb/devices/*; do [ "$(cat "$d/idVendor" 2>/dev/null)" = 04cc ] && dev=$d; done
  [ -n "$dev" ] && [ -d "$dev:1.0" ] && break
  sleep 0.1
done
echo "adapter at ${dev:-nowhere}"
for ep in "$dev:1.0"/ep_*; do
  [ -e "$ep" ] && echo "host sees $(basename "$ep"): $(cat "$ep/type") $(cat "$ep/direction")"
done
status=0
TARNBUS_GADGET_SOCKET=/run/tarnbus-gadget.sock TARNBUS_GADGET_UDC_FILE=$g/UDC TARNBUS_GADGET_UDC=$udc \
  TARNBUS_DEBUG=0xE0000000 GTEST_COLOR=no tarnbus_usb_test || status=$?
[ $status -eq 0 ] || dmesg | tail -20
kill $gadget $udev 2>/dev/null || true
exit $status
