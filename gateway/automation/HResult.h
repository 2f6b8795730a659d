// SPDX-License-Identifier: MIT
// Status codes of the automation boundary, with the values callers and peers expect.
#pragma once

#include <cstdint>

namespace automation {

using HRESULT = std::int32_t;

// Defines status codes as signed 32-bit values whose top bit marks failure, so succeeded() and
// failed() need only look at the sign. makeHResult lets the codes be written in their usual
// unsigned hex form: 0x80004005 becomes -2147467259.
constexpr HRESULT makeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
// Not zero, yet a success: succeeded(S_FALSE) is true, so comparing with S_OK is a stricter test
// than succeeded().
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = makeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = makeHResult(0x80004002);
constexpr HRESULT E_POINTER = makeHResult(0x80004003);
constexpr HRESULT E_ABORT = makeHResult(0x80004004);
constexpr HRESULT E_FAIL = makeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = makeHResult(0x8000FFFF);
// Codes starting 0x8007 carry a Win32 error number in their low 16 bits, here 5.
constexpr HRESULT E_ACCESSDENIED = makeHResult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = makeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = makeHResult(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = makeHResult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = makeHResult(0x80020003);
constexpr HRESULT DISP_E_TYPEMISMATCH = makeHResult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = makeHResult(0x80020006);
constexpr HRESULT DISP_E_EXCEPTION = makeHResult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = makeHResult(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = makeHResult(0x8002000E);
// Codes starting 0x8004 belong to the interface that returns them, so another interface may use
// the same number for something else.
constexpr HRESULT CONNECT_E_NOCONNECTION = makeHResult(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = makeHResult(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = makeHResult(0x80040202);
constexpr HRESULT CLASS_E_NOAGGREGATION = makeHResult(0x80040110);
constexpr HRESULT REGDB_E_CLASSNOTREG = makeHResult(0x80040154);
constexpr HRESULT MK_E_UNAVAILABLE = makeHResult(0x800401E3);
constexpr HRESULT CO_E_NOTINITIALIZED = makeHResult(0x800401F0);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = makeHResult(0x80080005);
constexpr HRESULT RPC_E_DISCONNECTED = makeHResult(0x80010108);
constexpr HRESULT RPC_E_TIMEOUT = makeHResult(0x8001011F);
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = makeHResult(0x800706BA);

// Our own codes (customer bit set) for reaching a gateway over the session bus.
constexpr HRESULT PELNAX_E_NOSESSIONBUS = makeHResult(0xA0040001);
// The leading A is binary 1010, the failure bit plus the customer bit. failed() therefore catches
// these codes too, and they cannot equal a system-defined code, which leaves the customer bit
// clear.
constexpr HRESULT PELNAX_E_NOTINSTALLED = makeHResult(0xA0040002);
constexpr HRESULT PELNAX_E_STARTFAILED = makeHResult(0xA0040003);
constexpr HRESULT PELNAX_E_BADREPLY = makeHResult(0xA0040004);
constexpr HRESULT PELNAX_E_NOTCARRIED = makeHResult(0xA0040005);

constexpr bool succeeded(HRESULT code) { return code >= 0; }
constexpr bool failed(HRESULT code) { return code < 0; }

}  // namespace automation
