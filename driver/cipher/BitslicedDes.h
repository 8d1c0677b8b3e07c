#pragma once
// The bitsliced DES batch, generic over the word type V: the blocks of a batch are turned into 64
// bit planes (plane k holds bit k of every block), DES runs on the planes with the S-boxes as gate
// circuits, and the planes are turned back into blocks. Every permutation of DES is a choice of
// plane and costs nothing; no step looks anything up by key or data.
//
// Included only by the files that instantiate it, each under its own target options and with its
// own word type, so that no instantiation can be shared between forms.
//
// V provides: Word (Lanes 64-bit lanes), Load/Store of Lanes blocks, Broadcast of a 64-bit mask,
// Xor, ShiftLeft<n>/ShiftRight<n> within each 64-bit lane, and HasTernary: where it is true,
// Ternary<imm>(a, b, c) (bit i of imm is the result for a, b, c = bits of i, a the highest);
// where it is false, And, Or, AndNot(a, b) = ~a & b and Not.

#include "BitslicedKeys.h"
#include "DesTables.h"
#include "SboxCircuits.h"

#include <array>
#include <cstdint>
#include <utility>

namespace qbx::des::bitsliced {

// The plane of DES bit n (1 = most significant bit of b0) in a block loaded as a little-endian word.
consteval int PlaneOf(int n) { return 8 * ((n - 1) / 8) + 7 - (n - 1) % 8; }

// Where each plane goes in the halves the rounds work on (0..31 the left half, 32..63 the right,
// each in DES bit order): the initial permutation, which costs nothing but this choice of place.
// The final permutation is its inverse, so the output halves (right first, as DES leaves them)
// come back to the same planes.
consteval std::array<std::uint8_t, 64> HalfPlaces() {
    std::array<std::uint8_t, 64> places{};
    for (std::size_t i = 0; i < 64; ++i)
        places[static_cast<std::size_t>(PlaneOf(IP[i]))] = static_cast<std::uint8_t>(i);
    return places;
}
inline constexpr std::array<std::uint8_t, 64> HalfPlace = HalfPlaces();

// The bit of the round function (0-based) that S-box output bit m (0-based, box 1 first) goes to.
consteval std::array<std::uint8_t, 32> SinkBits() {
    std::array<std::uint8_t, 32> sink{};
    for (std::size_t i = 0; i < 32; ++i) sink[P[i] - 1u] = static_cast<std::uint8_t>(i);
    return sink;
}
inline constexpr std::array<std::uint8_t, 32> Sink = SinkBits();

// Exchanges the upper `Shift` bits of each 2*Shift-bit group of `a` with the lower ones of `b`:
// one step of the 64 x 64 bit transposition within each lane.
template <class V, int Shift>
[[gnu::always_inline]] inline void Exchange(typename V::Word& a, typename V::Word& b,
                                            typename V::Word lowMask) noexcept {
    const typename V::Word high = V::template ShiftRight<Shift>(a);
    typename V::Word t;
    if constexpr (V::HasTernary)
        t = V::template Ternary<0x28>(high, b, lowMask);  // (a ^ b) & c
    else
        t = V::And(V::Xor(high, b), lowMask);
    b = V::Xor(b, t);
    a = V::Xor(a, V::template ShiftLeft<Shift>(t));
}

// Three of the six steps on eight rows held in registers (inlined, or the rows go through memory):
// rows 4, 2 and 1 apart in `r` exchange bit groups of Shift, Shift / 2 and Shift / 4 bits.
template <class V, int Shift>
[[gnu::always_inline]] inline void ExchangeEight(typename V::Word (&r)[8],
                                                 const typename V::Word (&masks)[3]) noexcept {
    Exchange<V, Shift>(r[0], r[4], masks[0]);
    Exchange<V, Shift>(r[1], r[5], masks[0]);
    Exchange<V, Shift>(r[2], r[6], masks[0]);
    Exchange<V, Shift>(r[3], r[7], masks[0]);
    Exchange<V, Shift / 2>(r[0], r[2], masks[1]);
    Exchange<V, Shift / 2>(r[1], r[3], masks[1]);
    Exchange<V, Shift / 2>(r[4], r[6], masks[1]);
    Exchange<V, Shift / 2>(r[5], r[7], masks[1]);
    Exchange<V, Shift / 4>(r[0], r[1], masks[2]);
    Exchange<V, Shift / 4>(r[2], r[3], masks[2]);
    Exchange<V, Shift / 4>(r[4], r[5], masks[2]);
    Exchange<V, Shift / 4>(r[6], r[7], masks[2]);
}

// The masks of the exchanges within eight adjacent rows (near) and eight rows 8 apart (far).
template <class V>
inline void TransposeMasks(typename V::Word (&near)[3], typename V::Word (&far)[3]) noexcept {
    near[0] = V::Broadcast(0x0F0F0F0F0F0F0F0Full);
    near[1] = V::Broadcast(0x3333333333333333ull);
    near[2] = V::Broadcast(0x5555555555555555ull);
    far[0] = V::Broadcast(0x00000000FFFFFFFFull);
    far[1] = V::Broadcast(0x0000FFFF0000FFFFull);
    far[2] = V::Broadcast(0x00FF00FF00FF00FFull);
}

// The transposition: row r (Lanes blocks side by side), bit k becomes plane k, bit r. The steps
// for the low three bits of the row number touch rows 8g .. 8g + 7, those for the high three
// rows j, j + 8, .. j + 56: two passes over the rows, eight of them in registers at a time.
template <class V>
inline void ToHalves(const std::uint8_t* blocks, typename V::Word (&rows)[64],
                     typename V::Word (&halves)[64]) noexcept {
    constexpr std::size_t RowBytes = 8 * V::Lanes;
    typename V::Word near[3];
    typename V::Word far[3];
    TransposeMasks<V>(near, far);
    for (std::size_t g = 0; g < 8; ++g) {
        typename V::Word r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = V::Load(blocks + (8 * g + j) * RowBytes);
        ExchangeEight<V, 4>(r, near);
        for (std::size_t j = 0; j < 8; ++j) rows[8 * g + j] = r[j];
    }
    for (std::size_t j = 0; j < 8; ++j) {
        typename V::Word r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = rows[j + 8 * k];
        ExchangeEight<V, 32>(r, far);
        for (std::size_t k = 0; k < 8; ++k) halves[HalfPlace[j + 8 * k]] = r[k];
    }
}

// The way back, with the halves exchanged as the last round of DES leaves them.
template <class V>
inline void FromHalves(const typename V::Word (&halves)[64], typename V::Word (&rows)[64],
                       std::uint8_t* blocks) noexcept {
    constexpr std::size_t RowBytes = 8 * V::Lanes;
    typename V::Word near[3];
    typename V::Word far[3];
    TransposeMasks<V>(near, far);
    for (std::size_t j = 0; j < 8; ++j) {
        typename V::Word r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = halves[(HalfPlace[j + 8 * k] + 32) % 64];
        ExchangeEight<V, 32>(r, far);
        for (std::size_t k = 0; k < 8; ++k) rows[j + 8 * k] = r[k];
    }
    for (std::size_t g = 0; g < 8; ++g) {
        typename V::Word r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = rows[8 * g + j];
        ExchangeEight<V, 4>(r, near);
        for (std::size_t j = 0; j < 8; ++j) V::Store(blocks + (8 * g + j) * RowBytes, r[j]);
    }
}

template <class V, int Box, std::size_t... J>
inline void SboxInputs(typename V::Word (&x)[6], const typename V::Word* right, const std::uint64_t* key,
                       std::index_sequence<J...>) noexcept {
    ((x[J] = V::Xor(right[E[6 * Box + J] - 1], V::Broadcast(key[6 * Box + J]))), ...);
}

// One S-box of one round: its six expanded, keyed inputs in, its four outputs XORed into `left`
// at the places P sends them.
template <class V, int Box>
inline void RoundBox(typename V::Word* left, const typename V::Word* right, const std::uint64_t* key) noexcept {
    typename V::Word x[6];
    SboxInputs<V, Box>(x, right, key, std::make_index_sequence<6>{});
    typename V::Word* const out[4] = {&left[Sink[4 * Box]], &left[Sink[4 * Box + 1]], &left[Sink[4 * Box + 2]],
                                      &left[Sink[4 * Box + 3]]};
    if constexpr (V::HasTernary)
        SboxTernary<V, Box>(x, out);
    else
        SboxGates<V, Box>(x, out);
}

template <class V, int... Box>
inline void Round(typename V::Word* left, const typename V::Word* right, const std::uint64_t* key,
                  std::integer_sequence<int, Box...>) noexcept {
    (RoundBox<V, Box>(left, right, key), ...);
}

// Transforms V::Lanes * 64 blocks in place: row r holds blocks Lanes*r .. Lanes*r + Lanes - 1.
template <class V>
inline void TransformBatch(const KeyMasks& keys, std::uint8_t* blocks) noexcept {
    typename V::Word rows[64];
    typename V::Word halves[64];
    ToHalves<V>(blocks, rows, halves);
    typename V::Word* const left = halves;
    typename V::Word* const right = halves + 32;
    for (int round = 0; round < 16; round += 2) {
        Round<V>(left, right, keys.Round(round), std::make_integer_sequence<int, 8>{});
        Round<V>(right, left, keys.Round(round + 1), std::make_integer_sequence<int, 8>{});
    }
    FromHalves<V>(halves, rows, blocks);
}

}  // namespace qbx::des::bitsliced
