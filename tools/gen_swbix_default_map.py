#!/usr/bin/env python3
"""Writes src/engine/swbix_default_map.cpp: the activity gate's built-in
classifier map (880 bytes, 20 support vectors), fitted by the tool program
train_gate_map (built with the library) to the gate's own features of
synthetic speech against synthetic noise, and prints the gate's pass and
block rates on held-out audio.

Training audio: background speakers of tools/speech_corpus.py reading
training sentences; car, music, party and radio noise from the makers of
tools/gen_builtin_audio.py (the built-in seeds and seven more each, party
babble from background voices); white, pink and brown noise (made by the
tool). Held-out audio: the held-out speakers reading held-out sentences, and
the same kinds of noise from other seeds (babble and radio from held-out
voices).

Needs espeak-ng and sox. Run from the repository root after a build:
  python3 tools/gen_swbix_default_map.py [--tool build/rel/train_gate_map] [--out FILE]
With --out - it only prints the rates of the map the tool was built with.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_builtin_audio as audio  # noqa: E402
import speech_corpus  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 0x5EB1C0DE
NOISE_SAMPLES = 24000


def write_raw(path, values):
    with open(path, 'wb') as f:
        f.write(struct.pack('<%dh' % len(values), *[audio.clip16(v) for v in values]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', default=os.path.join(ROOT, 'build', 'rel', 'train_gate_map'))
    ap.add_argument('--out', default=os.path.join(ROOT, 'src', 'engine', 'swbix_default_map.cpp'))
    args = ap.parse_args()
    speakers = speech_corpus.speakers()
    background = [s for s in speakers if s['group'] == 'background']
    heldout = [s for s in speakers if s['group'] == 'heldout']
    with tempfile.TemporaryDirectory() as tmp:
        jobs, lines = [], []
        for k, sp in enumerate(background[::2]):
            for t in range(3):
                text = speech_corpus.train_texts(sp['lang'])[(k + t) % speech_corpus.TRAIN_TEXTS]
                path = os.path.join(tmp, 'train-%s-%d.raw' % (sp['name'], t))
                jobs.append((sp, text, path))
                lines.append('train speech %s\n' % path)
        for sp in heldout:
            for t, text in enumerate(speech_corpus.heldout_texts(sp['lang'])):
                path = os.path.join(tmp, 'test-%s-%d.raw' % (sp['name'], t))
                jobs.append((sp, text, path))
                lines.append('test speech %s\n' % path)
        speech_corpus.render_all(jobs)
        voices = {'train': background, 'test': heldout}
        seeds = {'train': [audio.SEED + 10 * k for k in range(8)], 'test': [SEED + 10 * k for k in range(5)]}
        for group in ('train', 'test'):
            for n, base in enumerate(seeds[group]):
                rng = random.Random(base)
                pool = voices[group]
                made = {
                    'car': audio.car(random.Random(base + 1), NOISE_SAMPLES),
                    'music': audio.music(random.Random(base + 2), NOISE_SAMPLES, bpm=rng.choice([92.0, 112.0, 128.0])),
                    'party': audio.babble(random.Random(base + 3), NOISE_SAMPLES,
                                          [pool[rng.randrange(len(pool))] for _ in range(12)], tmp),
                    'radio': audio.radio(random.Random(base + 4), NOISE_SAMPLES, pool[rng.randrange(len(pool))], tmp),
                }
                for kind, values in made.items():
                    path = os.path.join(tmp, '%s-%s-%d.raw' % (group, kind, n))
                    write_raw(path, values)
                    lines.append('%s %s %s\n' % (group, kind, path))
        listing = os.path.join(tmp, 'list.txt')
        with open(listing, 'w') as f:
            f.writelines(lines)
        subprocess.run([args.tool, listing, args.out], check=True)


if __name__ == '__main__':
    main()
