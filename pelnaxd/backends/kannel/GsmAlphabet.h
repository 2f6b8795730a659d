// SPDX-License-Identifier: MIT
// Whether a text can go as a GSM 7-bit SMS (the default alphabet of 3GPP TS 23.038 and its
// extension table) or needs UCS-2.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelnax::kannel {

// True when every character of `text` is in the GSM 7-bit default alphabet or its extension
// table (the extension characters take two septets, but fit all the same).
bool fitsGsm7(std::u16string_view text);

// How many SMS `text` takes: one up to 160 septets (GSM 7-bit, extension characters count two)
// or 70 UTF-16 units (UCS-2); beyond that concatenated parts of 153 septets or 67 units.
int smsParts(std::u16string_view text);

}  // namespace pelnax::kannel
