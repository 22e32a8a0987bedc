#!/usr/bin/env python3
"""Writes src/speaker/voiceprint2_builtin_data.cpp: the speaker verifier's
built-in background model (256 Gaussians of dimension 60) and impostor set
(500 vectors of 60), trained on synthetic speech.

The speakers and sentences come from tools/speech_corpus.py: every
background speaker reads the training sentences of its language, and so do
the impostor speakers, whose voice variants the background data does not
hold; held-out speakers and sentences are left for
tools/eval_speaker_builtin.py. The recordings are rendered with espeak-ng
and sox, and the tool program train_speaker_builtin (built with the
library) runs them through the library's own speaker front end, trains the
model by EM and picks the impostor frames with a fixed seed.

Run from the repository root after a build:
  python3 tools/gen_speaker_builtin.py [--tool build/rel/train_speaker_builtin] [--out FILE]
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_corpus  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', default=os.path.join(ROOT, 'build', 'rel', 'train_speaker_builtin'))
    ap.add_argument('--out', default=os.path.join(ROOT, 'src', 'speaker', 'voiceprint2_builtin_data.cpp'))
    args = ap.parse_args()
    entries = [(sp['group'], sp, text) for sp in speech_corpus.speakers() if sp['group'] in ('background', 'impostor')
               for text in speech_corpus.train_texts(sp['lang'])]
    with tempfile.TemporaryDirectory() as tmp:
        listing = speech_corpus.render_listing(tmp, entries)
        subprocess.run([args.tool, listing, args.out], check=True)


if __name__ == '__main__':
    main()
