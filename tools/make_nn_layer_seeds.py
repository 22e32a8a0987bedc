#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/nn_layer.cpp into <root>/nn_layer/ (root:
the first argument, else $TSM_WRITE_FUZZ_CORPUS, else fuzz/corpus): one
working layer of each type in the fuzz target's input format (see the
comment at its top)."""
import os
import struct
import sys

TYPES = {"conv": 0, "conv1d": 1, "ip": 2, "matmul": 3, "gemm": 4, "quantize": 5}
FIELDS = {"conv": 18, "conv1d": 14, "ip": 4, "matmul": 2, "gemm": 4, "quantize": 6}
FLOAT, INT8 = 0, 3


def field(v):
    """One parameter: a small value as one byte, any other as 0xF0 + 4 bytes."""
    if -4 <= v <= 15:
        return bytes([v + 4])
    return b"\xf0" + struct.pack("<i", v)


def tensor(dims, kind=FLOAT, planned=False, seed=7):
    out = bytes([len(dims) - 1]) + bytes(d - 1 for d in dims) + b"\x01"
    if planned:
        return out + bytes([0x80 | kind])
    return out + bytes([kind, seed])


def seed(kind, flags, params, tensors, inputs, outputs):
    params = list(params) + [0] * (FIELDS[kind] - len(params))
    out = bytes([TYPES[kind], flags]) + b"".join(field(v) for v in params)
    out += bytes([len(tensors) - 1]) + b"".join(tensors)
    out += bytes([len(inputs), len(outputs)]) + bytes(inputs) + bytes(outputs)
    return out


P = dict(planned=True)
SEEDS = {
    "conv_direct_pad1": seed("conv", 0, [3, 3, 1, 1, 1, 1, 1, 1, 1, 1],
                             [tensor([1, 1, 5, 5]), tensor([2, 1, 3, 3]), tensor([2]), tensor([1], **P)],
                             [0, 1, 2], [3]),
    "conv_unfold_streamed": seed("conv", 0x1, [2, 3, 1, 1, 1, 2],
                                 [tensor([1, 2, 4, 8]), tensor([3, 2, 2, 3]), tensor([3]), tensor([1], **P),
                                  tensor([1], **P), tensor([1], **P)],
                                 [0, 1, 2], [3, 4, 5]),
    "conv1d_direct": seed("conv1d", 0, [3, 1, 1, 1, 1],
                          [tensor([1, 2, 8]), tensor([3, 2, 3]), tensor([3]), tensor([1], **P)], [0, 1, 2], [3]),
    "conv1d_unfold_channel_last": seed("conv1d", 0x8, [2, 2, 1, 0, 0],
                                       [tensor([1, 2, 8]), tensor([3, 2, 2]), tensor([3]), tensor([1], **P),
                                        tensor([1], **P), tensor([1], **P)],
                                       [0, 1, 2], [3, 4, 5]),
    "inner_product": seed("ip", 0, [], [tensor([1, 4]), tensor([3, 4]), tensor([3]), tensor([1], **P)],
                          [0, 1, 2], [3]),
    "matmul_broadcast": seed("matmul", 0, [], [tensor([2, 3, 4]), tensor([4, 5]), tensor([1], **P)], [0, 1], [2]),
    "gemm_transa": seed("gemm", 0, [0, 0, 1, 0],
                        [tensor([4, 3]), tensor([4, 5]), tensor([3, 5]), tensor([1], **P)], [0, 1, 2], [3]),
    "quantize_streamed": seed("quantize", 0x1, [0, 10, 0, 2, -128, 127],
                              [tensor([2, 6]), tensor([1], kind=INT8, planned=True)], [0], [1]),
}

if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TSM_WRITE_FUZZ_CORPUS", "fuzz/corpus")
    out_dir = os.path.join(root, "nn_layer")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
