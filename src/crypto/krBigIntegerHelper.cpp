// SPDX-License-Identifier: MIT
#include "crypto/krBigIntegerHelper.h"

#include <algorithm>

namespace krinet {

// Copies from the first non-zero byte on, so 00 00 01 00 becomes 01 00; later zeros stay.
TkrByteArray TkrBigIntegerHelper::TrimLeadingZeros(const TkrByteArray& ABytes) {
  auto First = std::find_if(ABytes.begin(), ABytes.end(), [](std::uint8_t B) { return B != 0; });
  if (First == ABytes.end()) return ABytes;
  return TkrByteArray(First, ABytes.end());
}

}  // namespace krinet
