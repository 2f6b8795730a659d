// SPDX-License-Identifier: MIT
#include "Handles.h"

#include <cstring>

namespace remote::sdbus {

// Does the sd-bus work behind the owners: opening connections, moving them and undoing
// registrations. Negative results pass through check and become an Error, whose text adds strerror
// of the positive errno, so -2 reads as the text for ENOENT.
Error::Error(const std::string& what, int code) : std::runtime_error(what + ": " + std::strerror(-code)), code_(code) {}

int check(int r, const char* what) {
  if (r < 0) throw Error(what, r);
  return r;
}

Bus Bus::connect(const std::string& address) {
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw), "creating a bus connection");
  // Owned from here on, so a throw from a later step still releases the connection.
  Bus bus(raw);
  check(sd_bus_set_address(raw, address.c_str()), "setting the bus address");
  check(sd_bus_set_bus_client(raw, 1), "making the connection a bus client");
  check(sd_bus_start(raw), "connecting to the bus");
  return bus;
}

Bus Bus::session() {
  sd_bus* raw = nullptr;
  check(sd_bus_open_user(&raw), "connecting to the session bus");
  return Bus(raw);
}

Bus& Bus::operator=(Bus&& other) noexcept {
  if (this != &other) {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}

Bus::~Bus() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string Bus::uniqueName() const {
  const char* name = nullptr;
  check(sd_bus_get_unique_name(bus_, &name), "asking for the connection's unique name");
  return name;
}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void Slot::reset() noexcept {
  // The member is cleared before the unref runs, so a reset reached from within it finds nothing
  // to undo.
  if (slot_) sd_bus_slot_unref(std::exchange(slot_, nullptr));
}

}  // namespace remote::sdbus
