#!/usr/bin/env python3
"""Writes SboxCircuits.h: the eight DES S-boxes as boolean circuits for the bitsliced cipher.

Every output bit of an S-box is built from its truth table by Shannon expansion: a multiplexer
tree over the input bits, with equal sub-functions shared (within one output and across the four)
and the cases that need fewer gates than a full multiplexer taken. All variable orders are tried;
on the most promising ones every way of building each multiplexer (Shannon or either Davio form)
is tried as well, and the smallest circuit is kept. Two forms are written:
  - two-input gates (And, Or, Xor, AndNot, Not) for the 64-bit and AVX2 forms;
  - three-input gates (Ternary<imm>, one instruction on AVX-512) for the AVX-512 form, where the
    last three variables form one gate and complements cost nothing.

Usage: make_sbox_circuits.py DesTables.h > SboxCircuits.h
"""

import itertools
import re
import sys

FULL = (1 << 64) - 1
SEARCHED_ORDERS = 40  # orders searched in depth: more gain little and cost minutes


def read_sboxes(path):
    text = open(path).read()
    body = text[text.index("S[8][64]"):]
    body = body[:body.index("};")]
    values = [int(v) for v in re.findall(r"\d+", body)[2:]]
    assert len(values) == 512
    return [values[64 * i:64 * (i + 1)] for i in range(8)]


def output_tables(sbox):
    """Truth tables of the four outputs (MSB first) over inputs x = b1..b6 (b1 the MSB)."""
    tables = [0, 0, 0, 0]
    for x in range(64):
        row = ((x >> 4) & 2) | (x & 1)
        column = (x >> 1) & 0xF
        value = sbox[row * 16 + column]
        for k in range(4):
            if (value >> (3 - k)) & 1:
                tables[k] |= 1 << x
    return tables


def variable_table(v):
    """Truth table of input b(v+1): bit x is set when input bit v (0 = b1, the MSB) of x is 1."""
    t = 0
    for x in range(64):
        if (x >> (5 - v)) & 1:
            t |= 1 << x
    return t


VARS = [variable_table(v) for v in range(6)]


def cofactor(t, v, value):
    """t with input v fixed to value, as a table over all 64 inputs (independent of v)."""
    shift = 1 << (5 - v)
    if value:
        high = t & VARS[v]
        return high | (high >> shift)
    low = t & ~VARS[v] & FULL
    return low | (low << shift)


def depends_on(t, v):
    return cofactor(t, v, 0) != cofactor(t, v, 1)


class GateCircuit:
    """Two-input gates. Nodes are keyed by their exact truth table."""

    def __init__(self, order, search=False):
        self.order = order
        self.search = search
        self.nodes = {VARS[v]: "x[%d]" % v for v in range(6)}
        self.lines = []

    def emit(self, table, expression):
        name = "t%d" % len(self.lines)
        self.lines.append("const W %s = %s;" % (name, expression))
        self.nodes[table] = name
        return name

    def gate(self, op, a, b, table):
        if table in self.nodes:
            return self.nodes[table]
        return self.emit(table, "V::%s(%s, %s)" % (op, a, b))

    def negate(self, table):
        if table in self.nodes:
            return self.nodes[table]
        inner = self.build(table ^ FULL, 0)
        if table in self.nodes:
            return self.nodes[table]
        return self.emit(table, "V::Not(%s)" % inner)

    def build(self, t, level):
        if t in self.nodes:
            return self.nodes[t]
        if t ^ FULL in self.nodes:
            return self.negate(t)
        while not depends_on(t, self.order[level]):
            level += 1
        v = self.order[level]
        s = VARS[v]
        f0 = cofactor(t, v, 0)
        f1 = cofactor(t, v, 1)
        sv = self.nodes[s]
        if f1 == f0 ^ FULL:  # t = s ^ f0
            return self.gate("Xor", sv, self.build(f0, level + 1), t)
        if f0 == 0:  # t = s & f1
            if f1 == FULL:
                return sv
            return self.gate("And", sv, self.build(f1, level + 1), t)
        if f1 == 0:  # t = ~s & f0
            if f0 == FULL:
                return self.negate(t)
            return self.gate("AndNot", sv, self.build(f0, level + 1), t)
        if f1 == FULL:  # t = s | f0
            return self.gate("Or", sv, self.build(f0, level + 1), t)
        if f0 == FULL:  # t = ~(s & ~f1)
            return self.negate(t)
        # A full multiplexer: every way of building it is tried, the one that adds fewest gates kept.
        best = None
        for way in (self.shannon_xor, self.shannon_or, self.davio_positive, self.davio_negative):
            trial = self.copy()
            name = way(trial, t, sv, s, f0, f1, level + 1)
            if best is None or len(trial.lines) < len(best[1].lines):
                best = (name, trial)
            if not self.search:
                break
        self.nodes, self.lines = best[1].nodes, best[1].lines
        return best[0]

    def copy(self):
        other = GateCircuit(self.order, self.search)
        other.nodes = dict(self.nodes)
        other.lines = list(self.lines)
        return other

    # t = f0 ^ (s & (f0 ^ f1))
    @staticmethod
    def shannon_xor(c, t, sv, s, f0, f1, level):
        a = c.build(f0, level)
        d = c.nodes.get(f0 ^ f1) or c.gate("Xor", a, c.build(f1, level), f0 ^ f1)
        return c.gate("Xor", a, c.gate("And", sv, d, s & (f0 ^ f1)), t)

    # t = (s & f1) | (~s & f0)
    @staticmethod
    def shannon_or(c, t, sv, s, f0, f1, level):
        a = c.gate("AndNot", sv, c.build(f0, level), ~s & f0 & FULL)
        b = c.gate("And", sv, c.build(f1, level), s & f1)
        return c.gate("Or", a, b, t)

    # t = f0 ^ (s & g), g = f0 ^ f1 built as a function of its own
    @staticmethod
    def davio_positive(c, t, sv, s, f0, f1, level):
        a = c.build(f0, level)
        d = c.build(f0 ^ f1, level)
        return c.gate("Xor", a, c.gate("And", sv, d, s & (f0 ^ f1)), t)

    # t = f1 ^ (~s & g)
    @staticmethod
    def davio_negative(c, t, sv, s, f0, f1, level):
        b = c.build(f1, level)
        d = c.build(f0 ^ f1, level)
        return c.gate("Xor", b, c.gate("AndNot", sv, d, ~s & (f0 ^ f1) & FULL), t)


def live_lines(lines, outputs):
    """The lines that the outputs need, in order: a node some shortcut made unused is dropped."""
    needed = set(outputs)
    kept = []
    for line in reversed(lines):
        name = line.split()[2]
        if name in needed:
            kept.append(line)
            needed.update(re.findall(r"\bt\d+\b", line.split("=", 1)[1]))
    return kept[::-1]


def ternary_immediate(function):
    """The immediate of a three-input gate computing function(a, b, c) bit by bit."""
    imm = 0
    for a in range(2):
        for b in range(2):
            for c in range(2):
                if function(a, b, c):
                    imm |= 1 << (a << 2 | b << 1 | c)
    return imm


class TernaryCircuit:
    """Three-input gates. Nodes are keyed by their table up to complement: a consumer folds a
    complemented input into its own immediate."""

    def __init__(self, order, search=False):
        self.order = order
        self.search = search
        self.nodes = {}  # canonical table -> (name, table it computes)
        for v in range(6):
            self.nodes[min(VARS[v], VARS[v] ^ FULL)] = ("x[%d]" % v, VARS[v])
        self.lines = []

    def lookup(self, t):
        return self.nodes.get(min(t, t ^ FULL))

    def operand(self, t):
        """(name, complemented) of a node computing t or ~t; constants are (None, value)."""
        if t == 0 or t == FULL:
            return (None, t == FULL)
        node = self.lookup(t)
        if node is None:
            self.build(t)
            node = self.lookup(t)
        return (node[0], node[1] != t)

    def emit(self, t, operands, function):
        names = [name for name, _ in operands]
        filler = next(n for n in names if n is not None)
        names = [n if n is not None else filler for n in names]

        def value(i, bits):
            name, flag = operands[i]
            return int(flag) if name is None else bits[i] ^ int(flag)

        imm = ternary_immediate(lambda a, b, c: function(*[value(i, (a, b, c)) for i in range(3)]))
        name = "t%d" % len(self.lines)
        self.lines.append("const W %s = V::template Ternary<0x%02X>(%s, %s, %s);" % (name, imm, *names))
        self.nodes[min(t, t ^ FULL)] = (name, t)
        return name

    def build(self, t):
        if self.lookup(t) is not None:
            return
        live = [v for v in self.order if depends_on(t, v)]
        if len(live) <= 3:
            live = (live + [v for v in range(6) if v not in live])[:3]
            operands = [(self.nodes[min(VARS[v], VARS[v] ^ FULL)][0], False) for v in live]

            def leaf(a, b, c):
                x = 0
                for v, bit in zip(live, (a, b, c)):
                    x |= bit << (5 - v)
                return (t >> x) & 1

            self.emit(t, operands, leaf)
            return
        v = live[0]
        f0 = cofactor(t, v, 0)
        f1 = cofactor(t, v, 1)
        select = (self.nodes[min(VARS[v], VARS[v] ^ FULL)][0], False)
        # s ? f1 : f0, or f0 ^ (s & g), or f1 ^ (~s & g) with g = f0 ^ f1: one gate each, their
        # operands not; every way is tried and the one that adds fewest gates kept.
        ways = ((f1, f0, lambda s, a, b: a if s else b), (f0, f0 ^ f1, lambda s, a, b: a ^ (s & b)),
                (f1, f0 ^ f1, lambda s, a, b: a ^ ((1 - s) & b)))
        best = None
        for first, second, function in ways if self.search else ways[:1]:
            trial = self.copy()
            trial.emit(t, [select, trial.operand(first), trial.operand(second)], function)
            if best is None or len(trial.lines) < len(best.lines):
                best = trial
        self.nodes, self.lines = best.nodes, best.lines

    def copy(self):
        other = TernaryCircuit(self.order, self.search)
        other.nodes = dict(self.nodes)
        other.lines = list(self.lines)
        return other


def circuit_for(tables, circuit):
    outputs = []
    for t in tables:
        if isinstance(circuit, GateCircuit):
            outputs.append(circuit.build(t, 0))
        else:
            outputs.append(circuit.operand(t))
    names = [o if isinstance(o, str) else o[0] for o in outputs]
    circuit.lines = live_lines(circuit.lines, names)
    return (circuit, outputs)


def best_circuit(tables, make):
    """Every variable order, and the most promising orders again with every way of building each
    multiplexer tried."""
    found = sorted((circuit_for(tables, make(list(order))) for order in itertools.permutations(range(6))),
                   key=lambda found: len(found[0].lines))
    found += [circuit_for(tables, make(c.order, True)) for c, _ in found[:SEARCHED_ORDERS]]
    return min(found, key=lambda found: len(found[0].lines))


def gate_function(box, circuit, outputs):
    lines = ["    " + line for line in circuit.lines]
    for k, name in enumerate(outputs):
        lines.append("    out[%d] = V::Xor(out[%d], %s);" % (k, k, name))
    return lines


def ternary_function(box, circuit, outputs):
    lines = ["    " + line for line in circuit.lines]
    for k, (name, complemented) in enumerate(outputs):
        imm = ternary_immediate(lambda a, b, c, f=complemented: a ^ b ^ int(f))
        lines.append("    out[%d] = V::template Ternary<0x%02X>(out[%d], %s, %s);" % (k, imm, k, name, name))
    return lines


def main():
    sboxes = read_sboxes(sys.argv[1])
    print("#pragma once")
    print("// Generated by make_sbox_circuits.py from the S-boxes in DesTables.h; do not edit.")
    print("// SboxGates<V, Box> and SboxTernary<V, Box>: x[0..5] are the S-box input bits b1..b6 (b1 first), and")
    print("// the four output bits (first is the most significant) are added (XOR) into out[0..3].")
    print()
    print("namespace qbx::des::bitsliced {")
    print()
    for form, make, write in (("SboxGates", GateCircuit, gate_function),
                              ("SboxTernary", TernaryCircuit, ternary_function)):
        total = 0
        print("template <class V, int Box>")
        print("inline void %s(const typename V::Word (&x)[6], typename V::Word* const (&out)[4]) noexcept {" % form)
        print("    using W = typename V::Word;")
        for box in range(8):
            circuit, outputs = best_circuit(output_tables(sboxes[box]), make)
            total += len(circuit.lines) + 4
            print("    %sif constexpr (Box == %d) {" % ("" if box == 0 else "} else ", box))
            for line in write(box, circuit, outputs):
                print("    " + line.replace("out[", "*out["))
        print("    }")
        print("}  // %d gates in all" % total)
        print()
    print("}  // namespace qbx::des::bitsliced")


if __name__ == "__main__":
    main()
