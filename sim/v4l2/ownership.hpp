#pragma once

// Buffer ownership of a simulated device, seen by every process that simulates
// the same device (same path and settings): a descriptor that owns the buffers
// holds a bound abstract unix socket named after the device, which the kernel
// releases when the owner closes it or dies, so a crash leaves nothing behind.

#include <string>

namespace v4l2sim {

// Claims the buffers of the device named key: a descriptor to keep while owning
// them (closing it gives them up), or -1 with errno EBUSY when another
// descriptor, in this process or another, owns them (other errno: no socket).
int claimBuffers(const std::string& key);

// True when some descriptor owns the buffers of the device named key.
bool buffersOwned(const std::string& key);

}  // namespace v4l2sim
