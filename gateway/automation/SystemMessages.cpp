// SPDX-License-Identifier: MIT
#include "SystemMessages.h"

#include <string_view>

namespace automation {
namespace {

// Looks up a fixed English sentence for a status code. The table pairs each known code with its
// sentence, and the lookup walks it from the top and returns a new string with a line break added.
// Success codes such as S_OK have entries too, so getting a text back does not mean that the code
// is a failure. Nothing here changes at run time, so lookups need no setup and no locking.
struct Entry {
  HRESULT code;
  // Points at a string literal, which lives as long as the program, so an entry owns nothing.
  // Stored without the line break, which the lookup adds.
  std::string_view text;
};

// Texts of our own for every code the runtime, the client and the gateway daemon produce.
constexpr Entry kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "The operation completed, but there was nothing to do."},
    {E_NOTIMPL, "Not implemented."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_POINTER, "Invalid pointer."},
    {E_ABORT, "Operation aborted."},
    {E_FAIL, "Unspecified error."},
    {E_UNEXPECTED, "Catastrophic failure."},
    {E_ACCESSDENIED, "Access is denied."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_EXCEPTION, "Exception occurred."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {CONNECT_E_NOCONNECTION, "The connection does not exist."},
    {CONNECT_E_ADVISELIMIT, "The connection limit has been reached."},
    {CONNECT_E_CANNOTCONNECT, "The connection cannot be made."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation."},
    {REGDB_E_CLASSNOTREG, "Class not registered."},
    {MK_E_UNAVAILABLE, "Operation unavailable."},
    {CO_E_NOTINITIALIZED, "The automation runtime has not been started on this thread."},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_TIMEOUT, "The server did not answer in time."},
    {RPC_E_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {PELNAX_E_NOSESSIONBUS,
     "The SMS gateway cannot be reached: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS "
     "is not set, or the bus does not answer)."},
    {PELNAX_E_NOTINSTALLED,
     "The SMS gateway daemon is not installed: no D-Bus service file provides org.telvra.Pelnax "
     "on this session bus."},
    {PELNAX_E_STARTFAILED,
     "The SMS gateway daemon could not be started (it failed or did not claim its bus name in "
     "time). What it printed: journalctl --user -u pelnaxd (without systemd in the session: the "
     "session bus's own output). The bus starts it as its service file org.telvra.Pelnax.service "
     "says (in ~/.local/share/dbus-1/services or /usr/share/dbus-1/services)."},
    {PELNAX_E_BADREPLY, "The SMS gateway sent an answer that this program cannot read."},
    {PELNAX_E_NOTCARRIED, "The text contains a character the session bus cannot carry (U+0000 or a lone surrogate)."},
};

}  // namespace

// Compares the whole code, not just its failure bit or facility, so a near match finds nothing.
// The scan is linear and stops at the first hit: should two entries share a code, the later one
// would never be seen.
std::optional<std::string> systemMessageText(HRESULT code) {
  for (const auto& entry : kMessages) {
    // The copy belongs to the caller. For E_POINTER it is "Invalid pointer." followed by a
    // carriage return and a line feed, so a caller that puts the text inside a longer line has to
    // trim those two characters.
    if (entry.code == code) return std::string(entry.text) + "\r\n";
  }
  // An empty optional, not an empty string, lets the caller tell an unknown code apart and choose
  // its own wording.
  return std::nullopt;
}

}  // namespace automation
