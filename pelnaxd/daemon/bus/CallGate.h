// SPDX-License-Identifier: MIT
// What a call to the object meets before sd-bus dispatches it to a vtable: the answers our
// contract gives in its own words where sd-bus would give others (unknown methods, wrong
// signatures, Properties calls naming what the object does not have, or with names past the
// bus's 255 bytes, which are never echoed back), and interface-less calls, which the vtables
// do not take.
#pragma once

#include <systemd/sd-bus.h>

#include <span>

#include "Handles.h"

namespace pelnax::bus {

// One interface exported with sd_bus_add_object_vtable.
struct Exported {
  const char* interface;
  const sd_bus_vtable* vtable;
};

// What to do with a call before the vtables see it.
struct Checked {
  // Our answer to send (an error, or a value sd-bus would not give), when there is one.
  remote::sdbus::Message answer;
  // For a call without an interface: the method that has its member and signature, to be run
  // by the caller with the vtable's user data.
  const sd_bus_vtable* method = nullptr;
};

// Checks `call` (a method call on the object, which exports `exported` with `userdata`).
// Neither an answer nor a method: sd-bus answers it from the vtables. Throws
// remote::sdbus::Error when a message cannot be made.
Checked check(sd_bus_message* call, std::span<const Exported> exported, void* userdata);

// Runs `method`'s handler for `call` as sd-bus would, replying with the error it sets or
// returns.
void run(const sd_bus_vtable& method, sd_bus_message* call, void* userdata);

}  // namespace pelnax::bus
