// SPDX-License-Identifier: MIT
// Base64 coding of whole blocks with SSE4.1 or AVX2, chosen once from what the processor has:
// decoding of clean runs (alphabet characters only) 16 or 32 at a time, encoding 12 or 24 bytes at a
// time. The scalar coder in krEncoder.cpp does everything else (line ends, padding, bad characters,
// the tail of a line) and is the reference the vector paths are checked against.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mime/krEncoder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KR_BASE64_X86 1
#endif

namespace krinet {

namespace {

#ifdef KR_BASE64_X86

// Each character is checked by its two nibbles (a bit of lut_lo[low] & lut_hi[high] set means it is
// not in the alphabet) and moved to its 6-bit value by an offset chosen by its high nibble ("/"
// shares its nibble with "+" and takes the slot before).
#define KR_LUT_LO \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define KR_LUT_HI \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
#define KR_LUT_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
#define KR_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("avx2"))) std::size_t DecodeAvx2(const std::uint8_t* AIn, std::size_t ALen,
                                                       std::uint8_t* AOut) {
  const __m256i LutLo = _mm256_setr_epi8(KR_LUT_LO, KR_LUT_LO);
  const __m256i LutHi = _mm256_setr_epi8(KR_LUT_HI, KR_LUT_HI);
  const __m256i LutRoll = _mm256_setr_epi8(KR_LUT_ROLL, KR_LUT_ROLL);
  const __m256i Mask2F = _mm256_set1_epi8(0x2F);
  const __m256i Pack = _mm256_setr_epi8(KR_PACK, KR_PACK);
  const __m256i Lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t I = 0;
  std::uint8_t* O = AOut;
  for (; I + 32 <= ALen; I += 32) {
    __m256i S = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AIn + I));
    const __m256i HiNibbles = _mm256_and_si256(_mm256_srli_epi32(S, 4), Mask2F);
    const __m256i LoNibbles = _mm256_and_si256(S, Mask2F);
    const __m256i Hi = _mm256_shuffle_epi8(LutHi, HiNibbles);
    const __m256i Lo = _mm256_shuffle_epi8(LutLo, LoNibbles);
    if (!_mm256_testz_si256(Lo, Hi)) break;
    const __m256i Eq2F = _mm256_cmpeq_epi8(S, Mask2F);
    S = _mm256_add_epi8(S, _mm256_shuffle_epi8(LutRoll, _mm256_add_epi8(Eq2F, HiNibbles)));
    // Four 6-bit values to three bytes: pairs into 12 bits, then pairs of those into 24.
    S = _mm256_maddubs_epi16(S, _mm256_set1_epi32(0x01400140));
    S = _mm256_madd_epi16(S, _mm256_set1_epi32(0x00011000));
    S = _mm256_shuffle_epi8(S, Pack);
    S = _mm256_permutevar8x32_epi32(S, Lanes);
    // 24 bytes are kept; the 8 after them are overwritten by the next block or left as spare room.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(O), S);
    O += 24;
  }
  return I;
}

__attribute__((target("sse4.1"))) std::size_t DecodeSse41(const std::uint8_t* AIn, std::size_t ALen,
                                                          std::uint8_t* AOut) {
  const __m128i LutLo = _mm_setr_epi8(KR_LUT_LO);
  const __m128i LutHi = _mm_setr_epi8(KR_LUT_HI);
  const __m128i LutRoll = _mm_setr_epi8(KR_LUT_ROLL);
  const __m128i Mask2F = _mm_set1_epi8(0x2F);
  const __m128i Pack = _mm_setr_epi8(KR_PACK);
  std::size_t I = 0;
  std::uint8_t* O = AOut;
  for (; I + 16 <= ALen; I += 16) {
    __m128i S = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AIn + I));
    const __m128i HiNibbles = _mm_and_si128(_mm_srli_epi32(S, 4), Mask2F);
    const __m128i LoNibbles = _mm_and_si128(S, Mask2F);
    const __m128i Hi = _mm_shuffle_epi8(LutHi, HiNibbles);
    const __m128i Lo = _mm_shuffle_epi8(LutLo, LoNibbles);
    if (!_mm_testz_si128(Lo, Hi)) break;
    const __m128i Eq2F = _mm_cmpeq_epi8(S, Mask2F);
    S = _mm_add_epi8(S, _mm_shuffle_epi8(LutRoll, _mm_add_epi8(Eq2F, HiNibbles)));
    S = _mm_maddubs_epi16(S, _mm_set1_epi32(0x01400140));
    S = _mm_madd_epi16(S, _mm_set1_epi32(0x00011000));
    S = _mm_shuffle_epi8(S, Pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(O), S);
    O += 12;
  }
  return I;
}

// Three bytes to four 6-bit values per 32-bit word, then the values to their characters: by an
// offset chosen from the value's range (A-Z, a-z, 0-9, "+", "/").
#define KR_ENC_SHUFFLE 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
#define KR_ENC_LUT 65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0

__attribute__((target("avx2"))) std::size_t EncodeAvx2(const std::uint8_t* AIn, std::size_t ACount,
                                                       char* AOut) {
  const __m256i Shuffle = _mm256_setr_epi8(KR_ENC_SHUFFLE, KR_ENC_SHUFFLE);
  const __m256i Lut = _mm256_setr_epi8(KR_ENC_LUT, KR_ENC_LUT);
  std::size_t I = 0;
  // Each lane takes 12 bytes (its 16-byte load reads 4 more): 24 bytes to 32 characters.
  for (; I + 28 <= ACount; I += 24) {
    __m256i V = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AIn + I))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(AIn + I + 12)), 1);
    V = _mm256_shuffle_epi8(V, Shuffle);
    const __m256i T0 =
        _mm256_mulhi_epu16(_mm256_and_si256(V, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i T1 =
        _mm256_mullo_epi16(_mm256_and_si256(V, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    V = _mm256_or_si256(T0, T1);
    __m256i Index = _mm256_subs_epu8(V, _mm256_set1_epi8(51));
    Index = _mm256_sub_epi8(Index, _mm256_cmpgt_epi8(V, _mm256_set1_epi8(25)));
    V = _mm256_add_epi8(V, _mm256_shuffle_epi8(Lut, Index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(AOut + I / 3 * 4), V);
  }
  return I;
}

__attribute__((target("sse4.1"))) std::size_t EncodeSse41(const std::uint8_t* AIn, std::size_t ACount,
                                                          char* AOut) {
  const __m128i Shuffle = _mm_setr_epi8(KR_ENC_SHUFFLE);
  const __m128i Lut = _mm_setr_epi8(KR_ENC_LUT);
  std::size_t I = 0;
  for (; I + 16 <= ACount; I += 12) {
    __m128i V = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AIn + I)), Shuffle);
    const __m128i T0 =
        _mm_mulhi_epu16(_mm_and_si128(V, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i T1 =
        _mm_mullo_epi16(_mm_and_si128(V, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    V = _mm_or_si128(T0, T1);
    __m128i Index = _mm_subs_epu8(V, _mm_set1_epi8(51));
    Index = _mm_sub_epi8(Index, _mm_cmpgt_epi8(V, _mm_set1_epi8(25)));
    V = _mm_add_epi8(V, _mm_shuffle_epi8(Lut, Index));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut + I / 3 * 4), V);
  }
  return I;
}

TkrBase64Path BestPath() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return bpAvx2;
  if (__builtin_cpu_supports("sse4.1")) return bpSse41;
  return bpScalar;
}

#else

TkrBase64Path BestPath() {
  return bpScalar;
}

#endif

std::atomic<TkrBase64Path>& CurrentPath() {
  static std::atomic<TkrBase64Path> Path{BestPath()};
  return Path;
}

}  // namespace

TkrBase64Path Base64CodecPath() {
  return CurrentPath().load(std::memory_order_relaxed);
}

TkrBase64Path SetBase64CodecPath(TkrBase64Path APath) {
  const TkrBase64Path Best = BestPath();
  const TkrBase64Path Path = APath > Best ? Best : APath;
  CurrentPath().store(Path, std::memory_order_relaxed);
  return Path;
}

std::size_t DecodeBase64Run(const std::uint8_t* AIn, std::size_t ALen, std::uint8_t* AOut) {
#ifdef KR_BASE64_X86
  switch (Base64CodecPath()) {
    case bpAvx2:
      return DecodeAvx2(AIn, ALen, AOut);
    case bpSse41:
      return DecodeSse41(AIn, ALen, AOut);
    default:
      break;
  }
#else
  (void)AIn;
  (void)ALen;
  (void)AOut;
#endif
  return 0;
}

std::size_t EncodeBase64Run(const std::uint8_t* AIn, std::size_t ACount, char* AOut) {
#ifdef KR_BASE64_X86
  switch (Base64CodecPath()) {
    case bpAvx2:
      return EncodeAvx2(AIn, ACount, AOut);
    case bpSse41:
      return EncodeSse41(AIn, ACount, AOut);
    default:
      break;
  }
#else
  (void)AIn;
  (void)ACount;
  (void)AOut;
#endif
  return 0;
}

}  // namespace krinet
