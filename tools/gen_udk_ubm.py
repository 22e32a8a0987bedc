#!/usr/bin/env python3
"""Writes src/udk/udk_ubm_tables.cpp: the built-in background model of
user-defined keyword models, 64 diagonal Gaussians of dimension 39 in the
fixed-point forms of the user physical states (constant Q4, means Q11,
inverse variances Q7), trained by EM on synthetic speech.

The background speakers of tools/speech_corpus.py read their training
sentences; the recordings are rendered with espeak-ng and sox, and the tool
program train_udk_ubm (built with the library) runs them through the
feature extraction of user adaptation and trains the model.

Run from the repository root after a build:
  python3 tools/gen_udk_ubm.py [--tool build/rel/train_udk_ubm] [--out FILE]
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
    ap.add_argument('--tool', default=os.path.join(ROOT, 'build', 'rel', 'train_udk_ubm'))
    ap.add_argument('--out', default=os.path.join(ROOT, 'src', 'udk', 'udk_ubm_tables.cpp'))
    args = ap.parse_args()
    entries = [('background', sp, text) for sp in speech_corpus.speakers() if sp['group'] == 'background'
               for text in speech_corpus.train_texts(sp['lang'])]
    with tempfile.TemporaryDirectory() as tmp:
        listing = speech_corpus.render_listing(tmp, entries)
        subprocess.run([args.tool, listing, args.out], check=True)


if __name__ == '__main__':
    main()
