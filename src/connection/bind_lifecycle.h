#pragma once

#include "connection/bootstrapper.h"
#include "connection/lifecycle.h"
#include "pipeline/publisher.h"

namespace halvern::connection {

// Binds the bootstrapper's five callbacks to the lifecycle handler. The stale deadline of a new
// client is its rotation moment, D - O seconds from its bootstrap; a client error counts as a
// disconnection with reason code 0x80. A connection that comes up also wakes the responses waiting
// in the publisher for a live client. Both referenced objects must outlive every MQTT client.
void BindLifecycle(Bootstrapper& bootstrapper, LifecycleHandler& handler, pipeline::Publisher& publisher);

}  // namespace halvern::connection
