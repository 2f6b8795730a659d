// SPDX-License-Identifier: MIT
// Owners of sd-bus objects: a connection, a message, a slot. Adopting a reference and sharing one
// are two visibly different operations; callers never reference or unreference by hand.
#pragma once

#include <systemd/sd-bus.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace remote::sdbus {

// A failed sd-bus operation: what was being done and the (negative) errno it returned.
class Error : public std::runtime_error {
 public:
  // `what` says what failed; `code` is sd-bus's negative errno.
  Error(const std::string& what, int code);
  // The negative errno sd-bus returned.
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// `r` when it is no failure; throws Error naming `what` for a negative sd-bus result.
int check(int r, const char* what);

// One connection, owned alone: flushed and closed when the owner goes.
class Bus {
 public:
  // No connection.
  Bus() = default;
  // Takes over the one reference `adopted` carries.
  static Bus adopt(sd_bus* adopted) noexcept { return Bus(adopted); }
  // A started client connection (Hello sent) to the bus at `address`; throws Error.
  static Bus connect(const std::string& address);
  // The session bus as the environment names it (DBUS_SESSION_BUS_ADDRESS); throws Error.
  static Bus session();
  Bus(Bus&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
  Bus& operator=(Bus&& other) noexcept;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // The connection, still owned here; null when there is none.
  sd_bus* get() const noexcept { return bus_; }
  // Whether there is a connection.
  explicit operator bool() const noexcept { return bus_ != nullptr; }
  // This connection's unique name on the bus; throws Error.
  std::string uniqueName() const;

 private:
  explicit Bus(sd_bus* adopted) noexcept : bus_(adopted) {}
  sd_bus* bus_ = nullptr;
};

// A shared reference to one message. Copies share the message (sd-bus counts the references).
class Message {
 public:
  // No message.
  Message() = default;
  // Takes over the one reference `adopted` carries (what sd_bus_message_new_* hand out).
  static Message adopt(sd_bus_message* adopted) noexcept { return Message(adopted); }
  // Adds a reference of its own to `borrowed` (a message sd-bus lends to a callback).
  static Message share(sd_bus_message* borrowed) noexcept { return Message(sd_bus_message_ref(borrowed)); }
  Message(const Message& other) noexcept : m_(other.m_ ? sd_bus_message_ref(other.m_) : nullptr) {}
  Message(Message&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
  Message& operator=(Message other) noexcept {
    std::swap(m_, other.m_);
    return *this;
  }
  ~Message() {
    if (m_) sd_bus_message_unref(m_);
  }

  // The message, still owned here; null when there is none.
  sd_bus_message* get() const noexcept { return m_; }
  // Whether there is a message.
  explicit operator bool() const noexcept { return m_ != nullptr; }
  // Drops the message held and gives the place for an sd-bus function to store a new one in.
  sd_bus_message** out() noexcept {
    *this = Message();
    return &m_;
  }

 private:
  explicit Message(sd_bus_message* adopted) noexcept : m_(adopted) {}
  sd_bus_message* m_ = nullptr;
};

// A registration (object, match, pending call), owned alone: undone when the owner goes.
class Slot {
 public:
  // No registration.
  Slot() = default;
  Slot(Slot&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }

  // Undoes the registration now.
  void reset() noexcept;
  // Undoes any registration held and gives the place for an sd-bus function to store a new one.
  sd_bus_slot** out() noexcept {
    reset();
    return &slot_;
  }
  // Whether a registration is held.
  explicit operator bool() const noexcept { return slot_ != nullptr; }
  // The registration, still owned here.
  sd_bus_slot* get() const noexcept { return slot_; }

 private:
  sd_bus_slot* slot_ = nullptr;
};

// An sd_bus_error that frees what it holds.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  // For sd-bus functions that fill in an error.
  sd_bus_error* get() noexcept { return &error_; }
  // The error's name, or null when none is set.
  const char* name() const noexcept { return error_.name; }
  // The error's text, or null.
  const char* message() const noexcept { return error_.message; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace remote::sdbus
