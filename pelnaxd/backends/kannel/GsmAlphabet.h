// SPDX-License-Identifier: MIT
// Whether a text can go as a GSM 7-bit SMS (the default alphabet of 3GPP TS 23.038 and its
// extension table) or needs UCS-2.
#pragma once

#include <string_view>

namespace pelnax::kannel {

// True when every character of `text` is in the GSM 7-bit default alphabet or its extension
// table (the extension characters take two septets, but fit all the same).
bool fitsGsm7(std::u16string_view text);

}  // namespace pelnax::kannel
