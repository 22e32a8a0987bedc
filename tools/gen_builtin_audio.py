#!/usr/bin/env python3
"""Writes the built-in noises and room responses, built from first
principles and from synthetic speech, with fixed seeds:

src/api/builtin_noises.cpp, the background noises of enrollment noise
mixing (16-bit samples at 16 kHz):
  - car_noise   (80000 samples): brown noise through two low-passes (road
    and wind rumble) with the harmonics of a four-cylinder engine whose
    speed drifts slowly;
  - music_noise (80000 samples): a chord progression of plucked harmonic
    tones over a bass line at 112 beats a minute, with kick drum, snare and
    hi-hat;
  - party_noise (106976 samples): babble of sixteen espeak-ng voices (in
    several languages) speaking different sentences at once;
  - radio_noise (80000 samples): a voice and music band-limited to a
    300-3400 Hz channel with a slow fade, under receiver hiss.
src/speaker/voiceprint2_builtin_audio.cpp, the speaker verifier's
enrollment noise (106976 samples: babble of eight other voices) and its
room response (8000 taps from the direct path).
src/model/noise_impulse_response.cpp, the reverberation response (4000
taps): the direct path 0.5 at tap 140, preceded by the pre-ring of the
anti-alias low-pass, then the reflections.

The voices are background speakers of tools/speech_corpus.py. Both room
responses come from one image-method room (shoebox, 7.5 x 5.6 x 3.1 m,
walls reflecting BETA of the pressure, RT60 about 0.6 s by Sabine, source
and microphone 3 m apart): every image up to the response length, displaced
at random by up to JITTER, delayed by its distance and weighted by
1/distance and BETA per reflection, arriving as a pulse that widens by
SPREAD taps per reflection (walls absorb the highs), then a 0.98-Nyquist
low-pass.

Needs espeak-ng and sox (for the speech). Run from the repository root:
  python3 tools/gen_builtin_audio.py [--out DIR]   (DIR replaces the repository root)
"""
import argparse
import math
import os
import random
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_corpus  # noqa: E402

SEED = 0x4E4F4953  # "NOIS"
RATE = 16000.0
SOUND = 343.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOM = (7.5, 5.6, 3.1)
MIC = (1.6, 1.9, 1.2)
BETA = 0.89     # pressure reflected per wall: a reverberation time of about 0.6 s
JITTER = 0.3    # metres, image displacement
SPREAD = 1.0    # taps of pulse widening per reflection
REVERB_TAPS, REVERB_DIRECT = 4000, 140
SPEAKER_IR_TAPS = 8000


def clip16(v):
    r = int(math.floor(v + 0.5)) if v >= 0 else -int(math.floor(-v + 0.5))
    return max(-32768, min(32767, r))


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x))


def scaled(x, target):
    g = target / max(rms(x), 1e-9)
    return [v * g for v in x]


def biquad(x, b0, b1, b2, a1, a2):
    y, x1, x2, y1, y2 = [], 0.0, 0.0, 0.0, 0.0
    for v in x:
        o = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, v, y1, o
        y.append(o)
    return y


def lowpass(x, fc, q=0.7071):
    w = 2 * math.pi * fc / RATE
    alpha, c = math.sin(w) / (2 * q), math.cos(w)
    a0 = 1 + alpha
    return biquad(x, (1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0)


def highpass(x, fc, q=0.7071):
    w = 2 * math.pi * fc / RATE
    alpha, c = math.sin(w) / (2 * q), math.cos(w)
    a0 = 1 + alpha
    return biquad(x, (1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0)


def car(rng, n):
    # Brown noise (leaky integral of white), low-passed twice.
    b, brown = 0.0, []
    for _ in range(n):
        b = 0.997 * b + rng.gauss(0.0, 1.0)
        brown.append(b)
    rumble = lowpass(lowpass(brown, 180.0), 180.0)
    rumble = scaled(highpass(rumble, 20.0), 1.0)
    # Engine: firing frequency of a four-cylinder engine at 1700-2100 rpm.
    out, phase = [], [0.0] * 6
    amps = [1.0, 0.55, 0.35, 0.2, 0.12, 0.07]
    for i in range(n):
        t = i / RATE
        rpm = 1900.0 + 200.0 * math.sin(2 * math.pi * 0.15 * t + 0.7)
        f0 = rpm / 60.0 * 2.0
        v = 0.0
        for h in range(6):
            phase[h] += 2 * math.pi * f0 * (h + 1) / RATE
            v += amps[h] * math.sin(phase[h])
        out.append(3000.0 * rumble[i] + 900.0 * v)
    return out


def music(rng, n, bpm=112.0):
    beat = int(RATE * 60.0 / bpm)
    roots = [0, 7, 9, 5]  # I V vi IV
    out = [0.0] * n
    # Chords: each held for two beats, three tones plucked with a decay.
    chord_len = 2 * beat
    for start in range(0, n, chord_len):
        r = roots[(start // chord_len) % 4]
        base = 220.0 * 2.0 ** ((r - 12 if r > 6 else r) / 12.0)
        for k, semis in enumerate((0, 4 if r != 9 else 3, 7)):
            f = base * 2.0 ** (semis / 12.0)
            p = rng.uniform(0.0, 2 * math.pi)
            for i in range(start, min(n, start + chord_len)):
                t = (i - start) / RATE
                env = min(1.0, t * 200.0) * math.exp(-2.2 * t)
                w = 2 * math.pi * f * t + p
                out[i] += 1300.0 * env * (math.sin(w) + 0.4 * math.sin(2 * w) + 0.2 * math.sin(3 * w))
        # Bass on every beat.
        fb = base / 2.0
        for b0 in range(start, min(n, start + chord_len), beat):
            for i in range(b0, min(n, b0 + beat)):
                t = (i - b0) / RATE
                out[i] += 1800.0 * math.exp(-5.0 * t) * math.sin(2 * math.pi * fb * t)
    # Drums: kick on beats 1 and 3, snare on 2 and 4, hi-hat on eighths.
    hat = highpass(highpass([rng.gauss(0.0, 1.0) for _ in range(n)], 6000.0), 6000.0)
    snare = lowpass([rng.gauss(0.0, 1.0) for _ in range(n)], 4000.0)
    for b, b0 in enumerate(range(0, n, beat)):
        for i in range(b0, min(n, b0 + beat)):
            t = (i - b0) / RATE
            if b % 2 == 0:
                out[i] += 5000.0 * math.exp(-18.0 * t) * math.sin(2 * math.pi * (50.0 * t + 60.0 * (1 - math.exp(-30.0 * t)) / 30.0))
            else:
                out[i] += 3500.0 * math.exp(-25.0 * t) * snare[i] + 1200.0 * math.exp(-30.0 * t) * math.sin(2 * math.pi * 190.0 * t)
        for half in (0, beat // 2):
            for i in range(b0 + half, min(n, b0 + half + 1600)):
                out[i] += 900.0 * math.exp(-60.0 * (i - b0 - half) / RATE) * hat[i]
    return [v + 30.0 * rng.gauss(0.0, 1.0) for v in out]


def voice_stream(sp, texts, n, tmp, rng):
    """A speaker reading its sentences one after another, from a random
    point, n samples long."""
    parts = []
    for k, text in enumerate(texts):
        path = os.path.join(tmp, '%s-%d.raw' % (sp['name'], k))
        if not os.path.exists(path):
            speech_corpus.render(sp, text, path)
        parts.extend(speech_corpus.read_raw(path))
    start = rng.randrange(len(parts))
    stream = (parts[start:] + parts) * (n // len(parts) + 2)
    return [float(v) for v in stream[:n]]


def babble(rng, n, voices, tmp, level=2600.0):
    total = [0.0] * n
    for sp in voices:
        texts = speech_corpus.train_texts(sp['lang'])
        order = list(range(len(texts)))
        rng.shuffle(order)
        v = scaled(voice_stream(sp, [texts[k] for k in order], n, tmp, rng), 1.0)
        g = rng.uniform(0.6, 1.0)
        for i in range(n):
            total[i] += g * v[i]
    return [level * v + 25.0 * rng.gauss(0.0, 1.0) for v in scaled(total, 1.0)]


def radio(rng, n, voice, tmp):
    speech = scaled(voice_stream(voice, speech_corpus.train_texts(voice['lang']), n, tmp, rng), 1.0)
    tune = scaled(music(rng, n, bpm=96.0), 1.0)
    mix = [0.8 * s + 0.6 * m for s, m in zip(speech, tune)]
    band = lowpass(lowpass(highpass(highpass(mix, 300.0), 300.0), 3400.0), 3400.0)
    band = scaled(band, 1.0)
    hiss = highpass([rng.gauss(0.0, 1.0) for _ in range(n)], 2000.0)
    out = []
    for i in range(n):
        fade = 0.75 + 0.25 * math.sin(2 * math.pi * 0.4 * i / RATE)
        out.append(2600.0 * fade * band[i] + 700.0 * hiss[i])
    return out


def room_response(taps, direct_tap):
    """Image-method response of the room, the direct path at direct_tap."""
    direct = direct_tap * SOUND / RATE
    # The source sits 3 m from the microphone along a fixed direction.
    ux, uy, uz = 0.8, 0.55, math.sqrt(1 - 0.8 ** 2 - 0.55 ** 2)
    src = (MIC[0] + direct * ux, MIC[1] - direct * uy, MIC[2] + direct * uz)
    assert all(0.0 < s < r for s, r in zip(src, ROOM))
    reach = (taps + 2) * SOUND / RATE
    h = [0.0] * (taps + 2)
    rng = [int(reach / (2 * L)) + 1 for L in ROOM]

    def axis(L, s, m, n_max):
        # Image positions along one axis and their reflection counts.
        out = []
        for q in range(-n_max, n_max + 1):
            for p in (0, 1):
                pos = (1 - 2 * p) * s + 2 * q * L
                out.append((pos - m, abs(2 * q - p) if p else abs(2 * q)))
        return out

    xs = axis(ROOM[0], src[0], MIC[0], rng[0])
    ys = axis(ROOM[1], src[1], MIC[1], rng[1])
    zs = axis(ROOM[2], src[2], MIC[2], rng[2])
    jitter = random.Random(SEED + taps)
    for dx, rx in xs:
        for dy, ry in ys:
            d2 = dx * dx + dy * dy
            if d2 > reach * reach:
                continue
            for dz, rz in zs:
                r = math.sqrt(d2 + dz * dz)
                if rx + ry + rz > 0:
                    # Randomised images (up to JITTER): real walls are not
                    # perfect planes, and exact images pile up on equal delays.
                    r += jitter.uniform(-JITTER, JITTER)
                t = r * RATE / SOUND
                k = int(t)
                if k + 1 >= len(h):
                    continue
                order = rx + ry + rz
                a = BETA ** order * direct / r
                # Walls absorb more of the highs at every reflection: the image
                # arrives as a triangular pulse that widens with its order.
                half = int(SPREAD * order)
                if half == 0:
                    frac = t - k
                    h[k] += a * (1 - frac)
                    h[k + 1] += a * frac
                    continue
                w = [half + 1 - abs(j) for j in range(-half, half + 1)]
                a /= sum(w)
                for j, wj in zip(range(-half, half + 1), w):
                    if 0 <= k + j < len(h):
                        h[k + j] += a * wj
    # Anti-alias low-pass: a Hann-windowed sinc at 0.98 of Nyquist.
    half = 48
    fir = [0.98 * (1.0 if j == 0 else math.sin(0.98 * math.pi * j) / (0.98 * math.pi * j)) *
           (0.5 + 0.5 * math.cos(math.pi * j / (half + 1))) for j in range(-half, half + 1)]
    s = sum(fir)
    fir = [v / s for v in fir]
    out = [0.0] * taps
    for i in range(taps):
        acc = 0.0
        for j in range(-half, half + 1):
            if 0 <= i - j < len(h):
                acc += fir[j + half] * h[i - j]
        out[i] = acc
    return out


def reverb_response():
    h = room_response(REVERB_TAPS, REVERB_DIRECT)
    g = 0.5 / h[REVERB_DIRECT]
    out = [f32(v * g) for v in h]
    out[REVERB_DIRECT] = 0.5
    return out


def speaker_response():
    # The same room from the direct path on (no pre-delay), direct 0.7.
    h = room_response(SPEAKER_IR_TAPS + REVERB_DIRECT, REVERB_DIRECT)[REVERB_DIRECT:]
    g = 0.7 / h[0]
    out = [f32(v * g) for v in h]
    out[0] = 0.7
    return out


def lit(v):
    s = '%.9g' % v
    if '.' not in s and 'e' not in s:
        s += '.0'
    return s + 'f'


def rows(values, per_line, fmt=str):
    return ['    ' + ', '.join(fmt(v) for v in values[i:i + per_line]) + ','
            for i in range(0, len(values), per_line)]


def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write('\n'.join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', default=ROOT)
    args = ap.parse_args()
    background = [s for s in speech_corpus.speakers() if s['group'] == 'background']
    pick = list(range(len(background)))
    random.Random(SEED).shuffle(pick)
    party_voices = [background[k] for k in pick[:16]]
    speaker_voices = [background[k] for k in pick[16:24]]
    radio_voice = background[pick[24]]
    with tempfile.TemporaryDirectory() as tmp:
        # One generator per output, so that each is drawn on its own.
        noises = [
            ('car_noise', car(random.Random(SEED + 1), 80000)),
            ('music_noise', music(random.Random(SEED + 2), 80000)),
            ('party_noise', babble(random.Random(SEED + 3), 106976, party_voices, tmp)),
            ('radio_noise', radio(random.Random(SEED + 4), 80000, radio_voice, tmp)),
        ]
        speaker_noise = [clip16(v) for v in babble(random.Random(SEED + 5), 106976, speaker_voices, tmp)]
    lines = [
        '// Generated by tools/gen_builtin_audio.py; do not edit.',
        '// Built-in background noises of enrollment noise mixing: a car (brown noise',
        '// and engine harmonics), music (synthesised chords and drums), a party (babble',
        '// of sixteen espeak-ng voices) and a radio (band-limited speech and music with',
        '// hiss), with fixed seeds.',
        '#include "api/noise_profiles.h"',
        '',
        'namespace sml {',
        '',
    ]
    for name, values in noises:
        samples = [clip16(v) for v in values]
        lines.append('const short %s[%d] = {' % (name, len(samples)))
        lines += rows(samples, 16)
        lines += ['};', '']
    lines += ['}  // namespace sml', '']
    write(os.path.join(args.out, 'src', 'api', 'builtin_noises.cpp'), lines)

    ir = reverb_response()
    write(os.path.join(args.out, 'src', 'model', 'noise_impulse_response.cpp'), [
        '// Generated by tools/gen_builtin_audio.py; do not edit.',
        '// Built-in room impulse response of the reverberation augmentation: an',
        '// image-method room, the direct path at tap 140.',
        '#include "model/noise_mixer.h"',
        '',
        'extern "C" {',
        '',
        'const float reverb_impulse_response[NOISE_MIXER_REVERB_TAPS] = {',
    ] + rows(ir, 6, lit) + ['};', '', '}  // extern "C"', ''])

    sir = speaker_response()
    write(os.path.join(args.out, 'src', 'speaker', 'voiceprint2_builtin_audio.cpp'), [
        '// Generated by tools/gen_builtin_audio.py; do not edit.',
        '// Built-in noise of speaker enrollment (babble of eight espeak-ng voices) and',
        '// its room response (an image-method room from the direct path).',
        '#include "speaker/voiceprint2_builtin.h"',
        '',
        'extern "C" {',
        '',
        'const int16_t Voiceprint2_builtin_noise[VOP2_BUILTIN_NOISE_SAMPLES] = {',
    ] + rows(speaker_noise, 16) + ['};', '',
        'const float Voiceprint2_builtin_impulse_response[VOP2_BUILTIN_IR_TAPS] = {',
    ] + rows(sir, 6, lit) + ['};', '', '}  // extern "C"', ''])


if __name__ == '__main__':
    main()
