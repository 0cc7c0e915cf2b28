"""Checks what mmwave.exe played: the AUDIO_DUMP file must hold exactly the
written blocks (the tone, then one block of silence), and the disk audio
driver's file, with its silent frames dropped, exactly the tone (44100 Hz
stereo 16-bit passes to that device unchanged).
usage: check_mmwave.py dump [device]"""
import struct
import sys

FRAMES, TONE_BLOCKS = 2205, 20


def tone():
    out, phase = [], 0
    for _ in range(FRAMES * TONE_BLOCKS):
        phase = (phase + 655) & 0xFFFF
        t = phase & 0x7FFF
        y = (t * (0x8000 - t)) >> 15
        s = -y if phase & 0x8000 else y
        out.append(struct.pack('<hh', 12000 + s, s))
    return b''.join(out)


def main():
    want = tone()
    ok = True
    dump = open(sys.argv[1], 'rb').read()
    if dump != want + bytes(FRAMES * 4):
        print('dump: %d bytes, want %d; first difference at %s' % (
            len(dump), len(want) + FRAMES * 4,
            next((i for i, (a, b) in enumerate(zip(dump, want)) if a != b), 'the end')))
        ok = False
    if len(sys.argv) > 2:
        device = open(sys.argv[2], 'rb').read()
        heard = b''.join(device[i:i + 4] for i in range(0, len(device) - 3, 4) if device[i:i + 4] != bytes(4))
        if heard != want:
            print('device: heard %d bytes of sound, want %d' % (len(heard), len(want)))
            ok = False
    print('audio ok' if ok else 'audio differs')
    return 0 if ok else 1


sys.exit(main())
