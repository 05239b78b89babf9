// The rest of libusb's interface: present so nothing reaches the real library, and failing.
#include "sim.hpp"

using namespace tbsim;

namespace {
int Unsupported() {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
}  // namespace

// The logging setters accept and ignore their arguments, and unlike the calls that reach
// Unsupported they are not counted.
SIM_API void libusb_set_debug(libusb_context*, int) {}
SIM_API void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
// A function-local static, so the returned pointer stays valid for the life of the process; the
// "-sim" suffix marks the build as simulated.
SIM_API const libusb_version* libusb_get_version(void) {
    static const libusb_version version{1, 0, 26, 0, "-sim", "tarnbus simulated adapter"};
    return &version;
}
// Reports every capability as absent, so a caller that checks before using an optional feature
// never tries it.
SIM_API int libusb_has_capability(uint32_t) { return 0; }
// Each error code maps to the same name here, and to the same message in libusb_strerror, so the
// text cannot tell codes apart.
SIM_API const char* libusb_error_name(int) { return "LIBUSB_ERROR_SIMULATED"; }
// Returns LIBUSB_ERROR_NOT_SUPPORTED directly without going through Unsupported, so it is not
// counted.
SIM_API int libusb_setlocale(const char*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
SIM_API const char* libusb_strerror(int) { return "Simulated adapter error"; }
SIM_API int libusb_get_configuration(libusb_device_handle*, int*) { return Unsupported(); }
SIM_API int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor**) { return Unsupported(); }
SIM_API int libusb_get_config_descriptor(libusb_device*, uint8_t, libusb_config_descriptor**) { return Unsupported(); }
SIM_API int libusb_get_config_descriptor_by_value(libusb_device*, uint8_t, libusb_config_descriptor**) {
    return Unsupported();
}
// Nothing to release: every descriptor getter fails, so no descriptor is ever handed out. The
// other free functions below are empty for the same reason.
SIM_API void libusb_free_config_descriptor(libusb_config_descriptor*) {}
SIM_API int libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                        libusb_ss_endpoint_companion_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor*) {}
SIM_API int libusb_get_bos_descriptor(libusb_device_handle*, libusb_bos_descriptor**) { return Unsupported(); }
SIM_API void libusb_free_bos_descriptor(libusb_bos_descriptor*) {}
SIM_API int libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                    libusb_usb_2_0_extension_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor*) {}
SIM_API int libusb_get_ss_usb_device_capability_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                           libusb_ss_usb_device_capability_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor*) {}
SIM_API int libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                               libusb_container_id_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_container_id_descriptor(libusb_container_id_descriptor*) {}
// Every device sits on bus 1.
SIM_API uint8_t libusb_get_bus_number(libusb_device*) { return 1; }
// Port numbers start at 1: adapter 0 is port 1 and adapter 2 is port 3. libusb_get_device_address
// uses the same mapping.
SIM_API uint8_t libusb_get_port_number(libusb_device* dev) { return static_cast<uint8_t>(dev->adapter + 1); }
SIM_API int libusb_get_port_numbers(libusb_device*, uint8_t*, int) { return Unsupported(); }
SIM_API int libusb_get_port_path(libusb_context*, libusb_device*, uint8_t*, uint8_t) { return Unsupported(); }
// nullptr: a device is never shown behind a hub.
SIM_API libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }
SIM_API uint8_t libusb_get_device_address(libusb_device* dev) { return static_cast<uint8_t>(dev->adapter + 1); }
// The same speed is reported for every device.
SIM_API int libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }
SIM_API int libusb_get_max_packet_size(libusb_device*, unsigned char) { return Unsupported(); }
SIM_API int libusb_get_max_iso_packet_size(libusb_device*, unsigned char) { return Unsupported(); }
SIM_API int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) { return Unsupported(); }
SIM_API int libusb_set_configuration(libusb_device_handle*, int) { return Unsupported(); }
// Calls that return a pointer still go through Unsupported so they are counted, then report
// failure as nullptr.
SIM_API libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context*, uint16_t, uint16_t) {
    Unsupported();
    return nullptr;
}
SIM_API int libusb_set_interface_alt_setting(libusb_device_handle*, int, int) { return Unsupported(); }
SIM_API int libusb_clear_halt(libusb_device_handle*, unsigned char) { return Unsupported(); }
SIM_API int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) { return Unsupported(); }
SIM_API int libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return Unsupported(); }
SIM_API unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t) {
    Unsupported();
    return nullptr;
}
SIM_API int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) { return Unsupported(); }
// Reporting no kernel driver means a caller that detaches only when one is active never reaches
// libusb_detach_kernel_driver, which would fail.
SIM_API int libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
SIM_API int libusb_detach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
SIM_API int libusb_attach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
SIM_API int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
// Stream ids are dropped, and libusb_transfer_get_stream_id always reads 0.
SIM_API void libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
SIM_API uint32_t libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }
// Synchronous transfers fail outright, and so does libusb_interrupt_transfer.
SIM_API int libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return Unsupported();
}
SIM_API int libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return Unsupported();
}
SIM_API int libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t, unsigned char*, int) {
    return Unsupported();
}
// In libusb, 1 means the event lock was not obtained, so a caller never goes on to handle events
// itself.
SIM_API int libusb_try_lock_events(libusb_context*) { return 1; }
// The lock and unlock calls do nothing, because no event loop exists to protect.
SIM_API void libusb_lock_events(libusb_context*) {}
SIM_API void libusb_unlock_events(libusb_context*) {}
// 0 tells an event-handling thread to stop, which matches 93 never granting the lock.
SIM_API int libusb_event_handling_ok(libusb_context*) { return 0; }
SIM_API int libusb_event_handler_active(libusb_context*) { return 0; }
// The only event call with an effect: it wakes all threads waiting on that condition variable, and
// it takes no lock and counts nothing.
SIM_API void libusb_interrupt_event_handler(libusb_context*) { S().cv.notify_all(); }
SIM_API void libusb_lock_event_waiters(libusb_context*) {}
SIM_API void libusb_unlock_event_waiters(libusb_context*) {}
// Waiting for and handling events all fail, as does libusb_get_next_timeout, so no caller can
// drive an event loop here.
SIM_API int libusb_wait_for_event(libusb_context*, timeval*) { return Unsupported(); }
SIM_API int libusb_handle_events(libusb_context*) { return Unsupported(); }
SIM_API int libusb_handle_events_completed(libusb_context*, int*) { return Unsupported(); }
SIM_API int libusb_handle_events_locked(libusb_context*, timeval*) { return Unsupported(); }
// 0 means timeouts are not handled through the poll descriptors, and libusb_get_pollfds offers
// none.
SIM_API int libusb_pollfds_handle_timeouts(libusb_context*) { return 0; }
SIM_API int libusb_get_next_timeout(libusb_context*, timeval*) { return Unsupported(); }
SIM_API const libusb_pollfd** libusb_get_pollfds(libusb_context*) {
    Unsupported();
    return nullptr;
}
SIM_API void libusb_free_pollfds(const libusb_pollfd**) {}
// The notifiers are never stored, so they are never called.
SIM_API void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*) {}
// Registration always fails, so libusb_hotplug_deregister_callback and
// libusb_hotplug_get_user_data are never given a real handle.
SIM_API int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                             void*, libusb_hotplug_callback_handle*) {
    return Unsupported();
}
SIM_API void libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}
SIM_API void* libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }
// The variadic option arguments are never read, whatever the option is.
SIM_API int libusb_set_option(libusb_context*, enum libusb_option, ...) { return Unsupported(); }
