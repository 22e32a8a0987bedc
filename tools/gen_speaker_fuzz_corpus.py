#!/usr/bin/env python3
"""Writes the seed corpora of the speaker blob fuzz targets into
fuzz/corpus/speaker_{ubm,imposter,user_model}_decoder/: small valid blobs
(fixed values), a truncated one and one with a bad field each.

Run from the repository root: python3 tools/gen_speaker_fuzz_corpus.py
(TSM_WRITE_FUZZ_CORPUS names another corpus root, as for the test writers).
"""
import math
import os
import struct

MAGIC = 0x54783601


def pad8(n):
    return (n + 7) & ~7


def u32s(*v):
    return b''.join(struct.pack('<I', x) for x in v)


def floats(values):
    b = b''.join(struct.pack('<f', x) for x in values)
    return b + b'\0' * (pad8(len(b)) - len(b))


def container(G, D):
    mu = [0.1 * ((i * 7) % 11 - 5) for i in range(G * D)]
    iv = [1.0 + 0.05 * (i % 5) for i in range(G * D)]
    w = [1.0 / G] * G
    c = [math.exp(-0.5 * D * math.log(2 * math.pi))] * G
    e = []
    for g in range(G):
        s = sum(mu[g * D + d] ** 2 * iv[g * D + d] for d in range(D))
        e.append(s - 2 * math.log(w[g]) - 2 * math.log(c[g]))
    return u32s(0x474D4D43, G, D, 0) + floats(mu) + floats(iv) + floats(c) + floats(w) + floats(e)


def ubm(G, D, version=200):
    body = u32s(0x55424D43, 32, 0, 0) + container(G, D)
    return u32s(MAGIC, version, 16 + len(body), 0) + body


def imposter(count, dim):
    vec = floats([0.01 * (i % 37) - 0.2 for i in range(count * dim)])
    body = u32s(0x494D5046, 40, count, dim) + b'\0' * 8 + vec
    return u32s(MAGIC, 200, 16 + len(body), 0) + body


def user_model(G, D, reserved=False):
    gd, g4 = pad8(4 * G * D), pad8(4 * G)
    A = 68 + 2 * gd + 3 * g4
    R = A + gd
    means = floats([0.05 * ((i * 3) % 13 - 6) for i in range(G * D)])
    tail = b'\0' * (48 + 721600) if reserved else b''
    total = R + len(tail)
    return (u32s(MAGIC, 220, total, 0) + u32s(0x55534552, 52, A, R, R, R + 48, 3, 0, 0) +
            container(G, D) + means + tail)


def write(target, name, data):
    d = os.path.join(os.environ.get('TSM_WRITE_FUZZ_CORPUS') or os.path.join('fuzz', 'corpus'), target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def main():
    u = ubm(2, 60)
    write('speaker_ubm_decoder', 'g2_d60', u)
    write('speaker_ubm_decoder', 'g1_d1', ubm(1, 1))
    write('speaker_ubm_decoder', 'truncated', u[:len(u) // 2])
    write('speaker_ubm_decoder', 'bare_container', container(3, 60))
    write('speaker_ubm_decoder', 'version_221', ubm(1, 4, 221))
    i = imposter(4, 60)
    write('speaker_imposter_decoder', 'four_of_60', i)
    write('speaker_imposter_decoder', 'empty_set', imposter(0, 60))
    write('speaker_imposter_decoder', 'truncated', i[:100])
    m = user_model(2, 60)
    write('speaker_user_model_decoder', 'g2_d60', m)
    write('speaker_user_model_decoder', 'g2_d60_version200', m[:4] + u32s(200) + m[8:])
    write('speaker_user_model_decoder', 'truncated', m[:len(m) - 4])
    write('speaker_user_model_decoder', 'g3_d2', user_model(3, 2))


if __name__ == '__main__':
    main()
