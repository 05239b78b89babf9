/* Control interface of the simulated adapter, exported by the simulated libusb-1.0.

   A separate program (portvane, say) that loads the simulated library through
   LD_LIBRARY_PATH=<build>/sim/usb is controlled through the environment instead, read once by the
   first libusb_init of the process:

   TBSIM_ADAPTERS=N   When no adapter was added through tbsim_add_adapter, adds N adapters (0..32)
                      of vendor 0x04CC, product 0x1240 with default settings.
   TBSIM_TX_LOG=PATH  Every CAN frame the firmware accepts for transmission (classic and FD frame
                      packets, queue-send commands) is appended to PATH as one line, written at once:
                        tx <adapter> <channel> <id as 0x%X> <fd 0|1> <extended 0|1> <data length>
                           <data bytes as %02X, space-separated> <CLOCK_MONOTONIC ns>
                      e.g. "tx 0 1 0x1F6 0 0 1 01 123456789" (no byte fields when the length is 0).
                      fd is 1 for an 80-byte record of a frame packet; queued records are always
                      80 bytes, so for them fd is the record's info bits 4..7 being non-zero.
                      extended is info bit 9; the length is the record's len, at most 8 (classic)
                      or 64 (FD). LIN records are not logged. Unplugging and plugging back in
                      (script or tbsim_unplug/tbsim_replug) add "unplug <adapter> <ns>" and
                      "replug <adapter> <ns>" lines.
   TBSIM_SCRIPT=PATH  Timed actions run by a simulator thread on every adapter. Times are ms after the
                      first start (command 0x12, from VCI_StartCAN) of the adapter's channel named in
                      the action; actions of a channel that never starts never run. '#' starts a
                      comment; one action per line:
                        at MS inject CHANNEL ID [HEXDATA]     once, at MS
                        every MS inject CHANNEL ID [HEXDATA]  at 0, MS, 2*MS, ... (MS >= 1)
                        at MS unplug                          as tbsim_unplug, once
                        at MS replug                          as tbsim_replug, once
                      inject: a classic frame with 11-bit ID (decimal or 0x hex) and 0..8 data bytes
                      as hex pairs without spaces (none when HEXDATA is left out) is received on
                      CHANNEL 0..3, e.g. "at 200 inject 0 0x391 32000000". A frame is received only
                      while its channel is started and the adapter is open; one that falls due
                      otherwise is lost, as on a real bus (so repeated injections pause while the
                      adapter is closed or the channel reset). A late thread skips missed periods.
                      unplug and replug name no channel: their MS count from the first start of
                      any of the adapter's channels, e.g. "at 3000 unplug" and "at 8000 replug"
                      take the adapter away for 5 s; injections keep their schedule and resume once
                      the host has opened and started the channel again.
                      A malformed line is reported on standard error with the file and line number,
                      and the whole script is ignored.
   A malformed TBSIM_ADAPTERS or an unwritable TBSIM_TX_LOG is reported on standard error and ignored.
   The script thread ends at process exit. */
#ifndef TARNBUS_SIM_H
#define TARNBUS_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Faults applied to command acknowledgements; every fault that matches an acknowledgement applies. */
enum tbsim_ack_fault {
    TBSIM_ACK_WRONG_INDEX = 1, /* index differs from the command's */
    TBSIM_ACK_ERR = 2,         /* err byte = param */
    TBSIM_ACK_LENGTH = 3,      /* length field = param (data clamped to what fits) */
    TBSIM_ACK_SILENT = 4,      /* no acknowledgement at all */
    TBSIM_ACK_LATE = 5,        /* acknowledgement after param ms */
    TBSIM_ACK_WRONG_ID = 6,    /* id differs from the command's */
};

/* One USB control request as the host issued it. */
struct tbsim_control {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    uint32_t timeout_ms;
};

/* One command as the firmware decoded it. */
struct tbsim_cmd {
    uint8_t id;
    uint8_t channel;
    uint8_t index;
    uint8_t crc_ok;
    uint32_t length;
    uint8_t data[1024];
};

/* One frame the firmware accepted for transmission (direct or queued). */
struct tbsim_frame {
    uint8_t channel;
    uint8_t fd;     /* 1 when it came as an 80-byte record */
    uint8_t queued; /* 1 when it came through the queue-send command */
    uint8_t lin;    /* 1 when it came as a LIN record (24 bytes) in a 0xF4 packet */
    uint8_t record[80];
};

/* Removes every adapter and all recorded traffic. Call only while no adapter is open. */
void tbsim_reset(void);
/* Adds an adapter at the end of the enumeration order; returns its number (0, 1, ...). */
int tbsim_add_adapter(uint16_t vid, uint16_t pid);
/* Protocol version (0 = the request stalls), the maximum length L of control request 1 and the
   answer to control request 2 (1 new framing, 0 legacy, -1 no answer). Defaults 0x0124, 1034, 0. */
void tbsim_set_protocol(int adapter, uint16_t version, uint32_t max_len, int new_format);
/* Board information answered to command 0x41. */
void tbsim_set_board(int adapter, uint8_t can_channels, uint8_t lin_channels, const char* serial, const char* type);
/* Applies a fault to the next `count` acknowledgements of command `cmd_id` (-1: any command; count -1: all). */
void tbsim_set_ack_fault(int adapter, int cmd_id, int fault, uint32_t param, int count);
/* The same, after `skip` matching acknowledgements have passed untouched. */
void tbsim_set_ack_fault_after(int adapter, int cmd_id, int fault, uint32_t param, int skip, int count);
/* The adapter disappears: pending transfers end with "no device" (or the status set below), later
   calls fail. */
void tbsim_unplug(int adapter);
/* The status pending transfers end with when the adapter is unplugged: LIBUSB_TRANSFER_NO_DEVICE
   (the default) as libusb reports a disconnect it has seen, LIBUSB_TRANSFER_ERROR as a host
   controller reports the transfers to a device that has just gone (dummy_hcd does, before the hub
   reports the disconnect); submissions fail with LIBUSB_ERROR_NO_DEVICE either way. */
void tbsim_set_unplug_status(int adapter, int status);
/* An unplugged adapter comes back as from power-up (channels reset, nothing queued for the host) and
   can be opened again; handles opened before the unplug stay dead. No effect while plugged in. */
void tbsim_replug(int adapter);

/* The next `count` libusb_init calls fail with LIBUSB_ERROR_OTHER. */
void tbsim_fail_init(int count);
/* The next completed data packet is held back from its callback until the host tries to cancel its
   transfer (the cancel then fails as too late, and the completion is delivered as it finished).
   tbsim_wait_held waits until a packet is held: 1, or 0 on time-out. */
void tbsim_hold_next_data(void);
int tbsim_wait_held(int timeout_ms);

/* Recorded traffic. */
int tbsim_usb_calls(void); /* libusb calls since the last reset */
int tbsim_control_count(int adapter, uint8_t request);
int tbsim_control_last(int adapter, uint8_t request, struct tbsim_control* out); /* 1, or 0 if never issued */
int tbsim_out_count(int adapter, uint8_t endpoint);                              /* OUT transfers on 0x01/0x02 */
int tbsim_out_get(int adapter, uint8_t endpoint, int i, uint8_t* buf, int size); /* returns the transfer length */
/* The USB time-out the host gave OUT transfer i and when it was submitted (CLOCK_MONOTONIC ns). */
int tbsim_out_info(int adapter, uint8_t endpoint, int i, uint32_t* timeout_ms, uint64_t* monotonic_ns);
int tbsim_cmd_count(int adapter);
int tbsim_cmd_get(int adapter, int i, struct tbsim_cmd* out);
int tbsim_protocol_errors(int adapter); /* malformed or wrongly framed OUT transfers */
/* Transfers that were still submitted or undelivered when libusb_close was called on the adapter. */
int tbsim_closed_in_flight(int adapter);

/* CAN side. */
int tbsim_channel_state(int adapter, int channel); /* 0 reset, 1 initialised, 2 started */
void tbsim_set_status(int adapter, int channel, uint8_t first, uint8_t second);
void tbsim_set_queue_space(int adapter, uint32_t first, uint32_t second);
/* Each queue-send command takes at most `most` of its frames (-1: all) and reports that count. */
void tbsim_set_queue_accept(int adapter, int most);
/* Sends `count` records of packet type 0xF1 (24 bytes), 0xF2 (80), 0xF3 (24) or 0xF4 (24) to the host
   in as few valid data packets as fit; the packet channel byte is the first record's channel. */
void tbsim_inject(int adapter, uint8_t type, const void* records, int count);
/* Sends raw bytes as one bulk IN transfer on the data endpoint (corrupt packets, odd sizes). */
void tbsim_inject_raw(int adapter, const void* bytes, int size);
/* Waits until every injected transfer has been handed to the host and its completion has run.
   Returns 1, or 0 on time-out. */
int tbsim_wait_delivered(int adapter, int timeout_ms);
/* Scripts the acknowledgement of the next frame packet: accepted count (-1: all), delay, lost (1: none). */
void tbsim_script_tx_ack(int adapter, int accept, int delay_ms, int lost);
/* Frames accepted on channel `from` reappear as received frames on channel `to` (-1 switches off). */
void tbsim_set_loopback(int adapter, int from, int to);
int tbsim_tx_count(int adapter);
int tbsim_tx_get(int adapter, int i, struct tbsim_frame* out);
/* Waits until at least `count` frames were accepted for transmission. Returns 1, or 0 on time-out. */
int tbsim_wait_tx(int adapter, int count, int timeout_ms);

/* LIN side. Frame packets of type 0xF4 are recorded as frames with lin = 1; the adapter keeps the
   subscribe and publish records per identifier and answers a master header with the published data
   (flags 0x01) or, for an identifier without a publisher, with an error record (flags 0x06). */
/* The last configuration text (command 0x60) of a LIN channel, NUL-terminated into buf; returns its
   length, or -1 when none arrived. */
int tbsim_lin_config(int adapter, int channel, char* buf, int size);

/* UDS side. Commands 0x22 are assembled per channel (uint32 count, uint32 index, chunk); the last
   chunk completes the request (JSON text, NUL, data). Without a script the answer is positive and
   echoes the request: {"Status":0,"RespType":1,"SID":<SID+0x40>,"DateLen":<n>,"ReqID":..,"Chn":..},
   NUL, the request data. The next answer instead carries `json` (when not NULL), a NUL and `data`;
   it goes out in 0xF6 packets of at most `packet_size` data bytes, without packet index `drop`
   (-1: all); with `held` it waits for the first status query (0x24), which reports 1 and releases
   it. Status queries otherwise report 0; a stop (0x25) of a held answer discards it and reports 0,
   else 1. */
void tbsim_uds_script(int adapter, const char* json, const void* data, int size, int packet_size, int drop, int held);

/* Firmware side (command 0xFF, sub-command in the channel byte): 1 start (no data) empties the image,
   2 appends 1..512 bytes, 3 (no data) completes; anything else, or data before a start, is refused
   (err 1). Copies the image into buf, stores the state (0 idle, 1 receiving, 2 complete) and returns
   the image length. */
int tbsim_firmware(int adapter, uint8_t* buf, int size, int* state);

#ifdef __cplusplus
}
#endif

#endif /* TARNBUS_SIM_H */
