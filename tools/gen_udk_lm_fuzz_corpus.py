#!/usr/bin/env python3
"""Writes the seed corpus of the udk_language_model fuzz target into
fuzz/corpus/udk_language_model/: small language-model blobs ("LMFORUDK",
two GMM blocks of 39-value Gaussians with fixed values, a phone-loop FST),
one with an epsilon arc into an inner state, a truncated one and one with
an epsilon cycle.

Run from the repository root: python3 tools/gen_udk_lm_fuzz_corpus.py
"""
import os
import struct

DIM = 39


def i32s(*v):
    return b''.join(struct.pack('<i', x) for x in v)


def gmm(states):
    """states: list of Gaussian counts; values follow from the indices."""
    S, G = len(states), sum(states)
    first, acc = [], 0
    for n in states:
        first.append(acc)
        acc += n
    out = i32s(S, G, DIM) + i32s(*first) + i32s(*states)
    out += b''.join(struct.pack('<f', 39.0 + 0.1 * g) for g in range(G))
    out += b''.join(struct.pack('<f', 0.1 * ((i * 7) % 11 - 5)) for i in range(G * DIM))
    out += b''.join(struct.pack('<f', 1.0 + 0.05 * (i % 5)) for i in range(G * DIM))
    return out


def fst(states, arcs, finals, symbols):
    """arcs: per state a list of (input, output, weight, dest state)."""
    table, flat, pos = [], [], []
    for s in range(states):
        pos.append(len(table))
        table.append(len(arcs[s]))
        for a in arcs[s]:
            table.append(len(flat))
            flat.append(a)
    out = i32s(states, len(table)) + i32s(*table)
    out += i32s(len(finals)) + i32s(*[pos[f] for f in finals])
    out += i32s(len(flat))
    for (i, o, w, d) in flat:
        out += struct.pack('<hhfi', i, o, w, pos[d])
    area, offsets = b'', []
    for name in symbols:
        offsets.append(len(area))
        area += name.encode() + b'\0'
    out += i32s(len(symbols)) + i32s(*offsets) + i32s(len(area)) + area
    return out


def phone_loop(phones, extra=None):
    n = 1 + 3 * phones
    arcs = [[] for _ in range(n)]
    names = ['<eps>']
    for p in range(phones):
        first = 1 + 3 * p
        arcs[0].append((first, first, -1.0, first))
        for k in range(3):
            s = first + k
            arcs[s].append((s, 0, -1.0, s))
            if k < 2:
                arcs[s].append((s + 1, s + 1, -0.9, s + 1))
            tag = 'sp' if p == phones - 1 else 'p%d' % p
            names.append('ST_%s_%d_1' % (tag, k + 2))
        arcs[first + 2].append((0, 0, -0.5, 0))
    if extra:
        extra(arcs)
    header = b'LMFORUDK' + struct.pack('<HHHH', 0x409, 0, 0, 0)
    return header + gmm([1] * n) + gmm([1, 2]) + fst(n, arcs, [0], names)


def main():
    out = 'fuzz/corpus/udk_language_model'
    os.makedirs(out, exist_ok=True)
    loop = phone_loop(3)

    def inner_eps(arcs):
        arcs[0].append((0, 0, -1.0, 4))

    def eps_cycle(arcs):
        arcs[1].append((0, 0, -1.0, 2))
        arcs[2].append((0, 0, -1.0, 1))

    seeds = {
        'phone_loop': loop,
        'inner_epsilon': phone_loop(3, inner_eps),
        'truncated': loop[:len(loop) // 2],
        'epsilon_cycle': phone_loop(2, eps_cycle),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
