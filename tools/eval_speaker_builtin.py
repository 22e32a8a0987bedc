#!/usr/bin/env python3
"""Checks the speaker verifier's built-in data on voices and sentences that
training never used: each held-out speaker of tools/speech_corpus.py is
enrolled from three held-out sentences and tested on the other held-out
sentences, against every enrolled model, by the tool program
eval_speaker_builtin (built with the library), which prints the equal error
rate, the rank-1 rate and the accept rates at the default threshold.

Needs espeak-ng and sox. Run from the repository root after a build:
  python3 tools/eval_speaker_builtin.py [--tool build/rel/eval_speaker_builtin]
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_corpus  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENROL = 3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', default=os.path.join(ROOT, 'build', 'rel', 'eval_speaker_builtin'))
    args = ap.parse_args()
    entries = [('enrol' if k < ENROL else 'test', sp, text) for sp in speech_corpus.speakers()
               if sp['group'] == 'heldout' for k, text in enumerate(speech_corpus.heldout_texts(sp['lang']))]
    with tempfile.TemporaryDirectory() as tmp:
        listing = speech_corpus.render_listing(tmp, entries)
        sys.exit(subprocess.run([args.tool, listing]).returncode)


if __name__ == '__main__':
    main()
