"""Synthetic speakers and sentences for training and checking the built-in
data: espeak-ng voices (a language, a voice variant, a pitch and a speed),
each reading sentences of its language, rendered as 16 kHz mono 16-bit
samples with a quarter second of silence before and after.

The voice variants and the sentences are split into disjoint groups:
  - background: speakers and training sentences of the speaker background
    model (and of the other trained built-ins);
  - impostor:   speakers of the speaker verifier's impostor set;
  - held out:   speakers and sentences used only to check the built-ins.

Needs Debian's espeak-ng and sox. Rendering is deterministic for a given
espeak-ng and sox (sox without dither).
"""
import concurrent.futures
import math
import os
import subprocess

# Voice variants that sound like a person (no robots, whispers or croaks).
VARIANTS = [
    'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', 'm8', 'f1', 'f2', 'f3', 'f4', 'f5',
    'Alex', 'Alicia', 'Andrea', 'Andy', 'Annie', 'Denis', 'Diogo', 'Gene', 'Gene2', 'Henrique',
    'Hugo', 'Jacky', 'Lee', 'Marco', 'Mario', 'Michael', 'Mike', 'Nguyen', 'adam', 'anika',
    'antonio', 'aunty', 'belinda', 'benjamin', 'boris', 'caleb', 'david', 'ed', 'edward',
    'edward2', 'gustave', 'iven', 'iven2', 'iven3', 'iven4', 'john', 'kaukovalta', 'linda',
    'marcelo', 'max', 'michel', 'miguel', 'norbert', 'pablo', 'paul', 'pedro', 'quincy',
    'rob', 'robert', 'sandro', 'shelby', 'steph', 'steph2', 'steph3', 'travis', 'victor', 'zac',
    'grandma', 'grandpa',
]

LANGUAGES = ['en-us', 'en-gb', 'de', 'fr', 'es', 'it', 'nl', 'en-gb-scotland']

# Sentences per text language: the first TRAIN_TEXTS are training texts, the
# rest are held out.
TRAIN_TEXTS = 8
TEXTS = {
    'en': [
        'The quick brown fox jumps over the lazy dog.',
        'Please call Stella and ask her to bring these things with her from the store.',
        'We will meet at the station at half past seven tomorrow morning.',
        'A warm cup of tea helps on a cold and windy afternoon.',
        'The children played in the garden until the sun went down.',
        'Turn left at the second light and park behind the old library.',
        'My brother bought a new bicycle with bright yellow wheels.',
        'It rained all weekend, so we stayed inside and read books.',
        'Six thick thistle sticks were found near the river bank.',
        'Could you remind me to water the plants on Friday?',
        'The orchestra played a slow piece before the final song.',
        'Our neighbours are painting their kitchen a pale shade of green.',
        'She keeps her keys in a small wooden box by the door.',
        'The train to the airport leaves every twenty minutes.',
        'Fresh bread smells wonderful early in the morning.',
    ],
    'de': [
        'Guten Morgen, wie geht es dir heute?',
        'Der Zug nach Berlin hat leider zehn Minuten Verspaetung.',
        'Im Sommer fahren wir gerne an die Nordsee.',
        'Kannst du mir bitte das Salz und den Pfeffer geben?',
        'Die Kinder spielen im Garten mit dem kleinen Hund.',
        'Mein Bruder arbeitet seit drei Jahren in einer Baeckerei.',
        'Am Wochenende regnet es wahrscheinlich den ganzen Tag.',
        'Das Museum ist montags geschlossen und dienstags geoeffnet.',
        'Wir treffen uns morgen um acht Uhr vor dem Kino.',
        'Der alte Mann liest jeden Abend die Zeitung.',
        'Bitte schliess das Fenster, es wird langsam kalt.',
        'Unsere Nachbarn haben einen neuen roten Wagen gekauft.',
        'Die Suppe schmeckt heute besonders gut.',
        'Im Winter liegt in den Bergen oft viel Schnee.',
        'Er hat seinen Schirm im Bus vergessen.',
    ],
    'fr': [
        'Bonjour, je voudrais un cafe et un croissant, s il vous plait.',
        'Le train pour Lyon part dans un quart d heure.',
        'Nous avons passe nos vacances au bord de la mer.',
        'Les enfants jouent dans le jardin avec le chat.',
        'Mon frere travaille dans une petite librairie.',
        'Il fait tres beau aujourd hui, allons nous promener.',
        'La reunion commence a neuf heures precises.',
        'Elle a achete des fleurs pour sa grand mere.',
        'Le musee est ferme le lundi mais ouvert le dimanche.',
        'Peux tu fermer la porte en partant, merci.',
        'Nous mangeons souvent du poisson le vendredi.',
        'Le vieux pont traverse la riviere pres du village.',
        'Ils ont perdu leurs cles dans le parc.',
        'Le soleil se couche tard en ete.',
        'J aime lire un bon livre avant de dormir.',
    ],
    'es': [
        'Buenos dias, me gustaria una mesa para dos personas.',
        'El autobus llega a la plaza cada quince minutos.',
        'Este verano vamos a viajar al norte del pais.',
        'Los ninos juegan en el parque despues de la escuela.',
        'Mi hermana trabaja en un hospital muy grande.',
        'Hace mucho calor hoy, vamos a la playa.',
        'La tienda abre a las diez de la manana.',
        'Mi abuelo cuenta historias muy divertidas.',
        'Por favor, cierra la ventana antes de salir.',
        'El cafe de esta ciudad es muy bueno.',
        'Manana tenemos una reunion importante en la oficina.',
        'El perro duerme todo el dia en el sofa.',
        'Compramos pan fresco en la panaderia de la esquina.',
        'Las montanas estan cubiertas de nieve en invierno.',
        'Ella canta en un coro todos los jueves.',
    ],
    'it': [
        'Buongiorno, vorrei un cappuccino e una brioche.',
        'Il treno per Roma parte dal binario tre.',
        'In estate andiamo spesso al mare con gli amici.',
        'I bambini giocano nel cortile della scuola.',
        'Mio fratello lavora in un ristorante del centro.',
        'Oggi il cielo e sereno e fa caldo.',
        'Il negozio chiude alle otto di sera.',
        'La nonna prepara la pasta ogni domenica.',
        'Puoi chiudere la porta quando esci, per favore?',
        'Abbiamo visitato un museo molto antico.',
        'Domani mattina devo andare dal dentista.',
        'Il gatto dorme sulla sedia vicino alla finestra.',
        'Le strade della citta sono piene di gente.',
        'In inverno le montagne sono coperte di neve.',
        'Lei suona il pianoforte da molti anni.',
    ],
    'nl': [
        'Goedemorgen, mag ik een kopje koffie alstublieft?',
        'De trein naar Amsterdam vertrekt over vijf minuten.',
        'In de zomer fietsen we graag langs de kust.',
        'De kinderen spelen buiten in de tuin.',
        'Mijn zus werkt in een grote bibliotheek.',
        'Het regent vandaag de hele dag.',
        'De winkel gaat om negen uur open.',
        'Mijn opa vertelt altijd mooie verhalen.',
        'Wil je het raam dichtdoen voordat je weggaat?',
        'We hebben gisteren een oud kasteel bezocht.',
        'Morgen moet ik vroeg opstaan voor mijn werk.',
        'De hond slaapt de hele middag op de bank.',
        'We kopen vers brood bij de bakker om de hoek.',
        'In de winter is het water in de gracht soms bevroren.',
        'Zij zingt elke donderdag in een koor.',
    ],
}


def text_language(lang):
    return 'en' if lang.startswith('en') else lang


class SplitMix64:
    def __init__(self, seed):
        self.s = seed & (2**64 - 1)

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & (2**64 - 1)
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & (2**64 - 1)
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & (2**64 - 1)
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def uniform(self):
        return (self.next() >> 11) / float(1 << 53)

    def gauss(self):
        u1 = max(self.uniform(), 1e-300)
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def speakers(seed=0x5BEA4E125EED):
    """Every speaker as a dict: name, group ('background', 'impostor' or
    'heldout'), voice (language+variant), pitch, speed and language. Each
    variant is in one group only: every fifth variant is held out (as two
    speakers), every twelfth of the rest is an impostor; background variants
    speak as three speakers (each speaker with its own language, pitch and
    speed)."""
    out = []
    rest = 0
    for i, v in enumerate(VARIANTS):
        if i % 5 == 2:
            group, count = 'heldout', 2
        else:
            group = 'impostor' if rest % 12 == 5 else 'background'
            count = 3 if group == 'background' else 1
            rest += 1
        rng = SplitMix64(seed + 0x100 * i)  # per variant, so groups do not shift each other
        for k in range(count):
            lang = LANGUAGES[rng.below(len(LANGUAGES))]
            out.append({
                'name': '%s-%s-%d' % (group, v, k),
                'group': group,
                'voice': '%s+%s' % (lang, v),
                'lang': lang,
                'pitch': 30 + rng.below(41),
                'speed': 140 + rng.below(36),
            })
    return out


def train_texts(lang):
    return TEXTS[text_language(lang)][:TRAIN_TEXTS]


def heldout_texts(lang):
    return TEXTS[text_language(lang)][TRAIN_TEXTS:]


def render(speaker, text, path):
    """Writes the sentence as raw 16-bit little-endian samples at 16 kHz."""
    tts = subprocess.run(['espeak-ng', '-v', speaker['voice'], '-p', str(speaker['pitch']),
                          '-s', str(speaker['speed']), '--stdout', text],
                         check=True, stdout=subprocess.PIPE).stdout
    subprocess.run(['sox', '-t', 'wav', '-', '-t', 'raw', '-r', '16000', '-e', 'signed', '-b', '16',
                    '-c', '1', '-L', '-D', path, 'vol', '0.8', 'pad', '0.25', '0.25'],
                   check=True, input=tts)


def render_all(jobs, workers=None):
    """jobs: (speaker, text, path) triples, rendered side by side."""
    workers = workers or min(16, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for f in [pool.submit(render, *j) for j in jobs]:
            f.result()


def render_listing(tmp, entries):
    """Renders (label, speaker, text) entries into tmp and writes the list
    file of the tool programs there, lines "label speaker path" in the
    entries' order; returns its path."""
    jobs, lines = [], []
    for n, (label, sp, text) in enumerate(entries):
        path = os.path.join(tmp, '%d-%s.raw' % (n, sp['name']))
        jobs.append((sp, text, path))
        lines.append('%s %s %s\n' % (label, sp['name'], path))
    render_all(jobs)
    listing = os.path.join(tmp, 'list.txt')
    with open(listing, 'w') as f:
        f.writelines(lines)
    return listing


def read_raw(path):
    import array
    a = array.array('h')
    with open(path, 'rb') as f:
        a.frombytes(f.read())
    return a
