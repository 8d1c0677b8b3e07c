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
consteval std::uint8_t PlaneOf(int n) { return static_cast<std::uint8_t>(8 * ((n - 1) / 8) + 7 - (n - 1) % 8); }

// Where the initial permutation takes each bit of the two halves from. The final permutation is
// its inverse, so the output halves (right first, as DES leaves them) go back to the same planes.
consteval std::array<std::uint8_t, 64> HalfPlanes() {
    std::array<std::uint8_t, 64> planes{};
    for (std::size_t i = 0; i < 64; ++i) planes[i] = PlaneOf(IP[i]);
    return planes;
}
inline constexpr std::array<std::uint8_t, 64> HalfPlane = HalfPlanes();

// The bit of the round function (0-based) that S-box output bit m (0-based, box 1 first) goes to.
consteval std::array<std::uint8_t, 32> SinkBits() {
    std::array<std::uint8_t, 32> sink{};
    for (std::size_t i = 0; i < 32; ++i) sink[P[i] - 1u] = static_cast<std::uint8_t>(i);
    return sink;
}
inline constexpr std::array<std::uint8_t, 32> Sink = SinkBits();

// One stage of the 64 x 64 transposition within each lane: exchanges the upper `Shift` bits of
// each 2*Shift-bit group of row i with the lower ones of row i + Shift.
template <class V, int Shift>
inline void TransposeStage(typename V::Word (&rows)[64], std::uint64_t lowMask) noexcept {
    const typename V::Word mask = V::Broadcast(lowMask);
    for (int i = 0; i < 64; ++i) {
        if ((i & Shift) != 0) continue;
        const typename V::Word high = V::template ShiftRight<Shift>(rows[i]);
        typename V::Word t;
        if constexpr (V::HasTernary) t = V::template Ternary<0x28>(high, rows[i + Shift], mask);  // (a ^ b) & c
        else t = V::And(V::Xor(high, rows[i + Shift]), mask);
        rows[i + Shift] = V::Xor(rows[i + Shift], t);
        rows[i] = V::Xor(rows[i], V::template ShiftLeft<Shift>(t));
    }
}

// Row r, bit k becomes row k, bit r, in every lane. Its own inverse.
template <class V>
inline void Transpose(typename V::Word (&rows)[64]) noexcept {
    TransposeStage<V, 32>(rows, 0x00000000FFFFFFFFull);
    TransposeStage<V, 16>(rows, 0x0000FFFF0000FFFFull);
    TransposeStage<V, 8>(rows, 0x00FF00FF00FF00FFull);
    TransposeStage<V, 4>(rows, 0x0F0F0F0F0F0F0F0Full);
    TransposeStage<V, 2>(rows, 0x3333333333333333ull);
    TransposeStage<V, 1>(rows, 0x5555555555555555ull);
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
    if constexpr (V::HasTernary) SboxTernary<V, Box>(x, out);
    else SboxGates<V, Box>(x, out);
}

template <class V, int... Box>
inline void Round(typename V::Word* left, const typename V::Word* right, const std::uint64_t* key,
                  std::integer_sequence<int, Box...>) noexcept {
    (RoundBox<V, Box>(left, right, key), ...);
}

// Transforms V::Lanes * 64 blocks in place: row r holds blocks Lanes*r .. Lanes*r + Lanes - 1.
template <class V>
inline void TransformBatch(const KeyMasks& keys, std::uint8_t* blocks) noexcept {
    using Word = typename V::Word;
    constexpr std::size_t RowBytes = 8 * V::Lanes;
    Word rows[64];
    for (std::size_t r = 0; r < 64; ++r) rows[r] = V::Load(blocks + r * RowBytes);
    Transpose<V>(rows);
    Word left[32];
    Word right[32];
    for (std::size_t i = 0; i < 32; ++i) {
        left[i] = rows[HalfPlane[i]];
        right[i] = rows[HalfPlane[32 + i]];
    }
    for (int round = 0; round < 16; round += 2) {
        Round<V>(left, right, keys.Round(round), std::make_integer_sequence<int, 8>{});
        Round<V>(right, left, keys.Round(round + 1), std::make_integer_sequence<int, 8>{});
    }
    for (std::size_t i = 0; i < 32; ++i) {
        rows[HalfPlane[i]] = right[i];
        rows[HalfPlane[32 + i]] = left[i];
    }
    Transpose<V>(rows);
    for (std::size_t r = 0; r < 64; ++r) V::Store(blocks + r * RowBytes, rows[r]);
}

}  // namespace qbx::des::bitsliced
