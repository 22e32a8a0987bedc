#!/bin/sh
# Writes the speech fixtures of the keyword-scoring tests: single words
# spoken by espeak-ng, trimmed, resampled to 16 kHz mono 16-bit, padded with
# 300 ms before and after, and laid over low-level white noise (so the
# recordings hold no digital silence). The word therefore ends 4800 samples
# before the end of each file.
#
# Needs Debian's espeak-ng and sox. Usage: tools/make_speech_fixtures.sh [outdir]
set -eu

out=${1:-"$(dirname "$0")/../tests/data/speech"}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name voice word [speed in words per minute] [pitch 0-99]
make_word() {
    espeak-ng -v "$2" -s "${4:-150}" -p "${5:-50}" -w "$tmp/tts.wav" "$3"
    # Resample, then trim leading and trailing near-silence.
    sox "$tmp/tts.wav" -D -r 16000 -b 16 -c 1 "$tmp/word.wav" \
        silence 1 0.005 1% reverse silence 1 0.005 1% reverse
    sox "$tmp/word.wav" "$tmp/padded.wav" pad 0.3 0.3
    samples=$(soxi -s "$tmp/padded.wav")
    # Repeatable noise at about -48 dBFS.
    sox -R -r 16000 -c 1 -n -D -b 16 "$tmp/noise.wav" synth "${samples}s" whitenoise vol 0.004
    sox -m -v 1 "$tmp/padded.wav" -v 1 "$tmp/noise.wav" -D -b 16 "$out/$1.wav"
    echo "$1.wav: $(soxi -s "$out/$1.wav") samples"
}

make_word computer_us en-us computer
make_word computer_f en-us+f3 computer
make_word computer_gb en-gb computer
make_word banana_us en-us banana
make_word window_f en-us+f3 window
# More renderings of the en-us voice for user enrollment: three to enrol
# from and one held out.
make_word computer_us_slow en-us computer 130 46
make_word computer_us_fast en-us computer 170 54
make_word computer_us_low en-us computer 145 40
make_word computer_us_high en-us computer 158 60
# A word for user-defined keyword creation: three training voices, one held out.
make_word marmalade_us en-us marmalade
make_word marmalade_f en-us+f3 marmalade
make_word marmalade_gb en-gb marmalade
make_word marmalade_sc en-gb-scotland marmalade
