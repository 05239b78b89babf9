// The gadget's endpoints carry the adapter's, but the device controller picks their addresses
// (dummy_hcd cannot give 0x01, 0x82 and 0x83 to bulk endpoints). The library's transfers reach
// Debian's libusb through this one function, which puts the address the device gave in place of the
// adapter's: the endpoint in the same place of interface 0's descriptor. Everything else, and every
// byte, goes through libusb unchanged.
#include <dlfcn.h>
#include <libusb.h>

#include <algorithm>
#include <iterator>

#include "function.hpp"

namespace {

uint8_t DeviceAddress(libusb_device_handle* handle, uint8_t ep) {
    const uint8_t* const begin = std::begin(tbgadget::kEndpoints);
    const uint8_t* const at = std::find(begin, std::end(tbgadget::kEndpoints), ep);
    libusb_config_descriptor* config = nullptr;
    if (at == std::end(tbgadget::kEndpoints) || handle == nullptr ||
        libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0)
        return ep;
    uint8_t address = ep;
    const auto index = static_cast<uint8_t>(at - begin);
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0 &&
        index < config->interface[0].altsetting[0].bNumEndpoints)
        address = config->interface[0].altsetting[0].endpoint[index].bEndpointAddress;
    libusb_free_config_descriptor(config);
    return address;
}

}  // namespace

// A stream transfer is submitted again as it completed, with the address already in place; the
// endpoint order of kEndpoints makes the mapping leave such an address alone.
extern "C" int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    using Submit = int(LIBUSB_CALL*)(libusb_transfer*);
    static const auto submit = reinterpret_cast<Submit>(dlsym(RTLD_NEXT, "libusb_submit_transfer"));
    transfer->endpoint = DeviceAddress(transfer->dev_handle, transfer->endpoint);
    return submit(transfer);
}
