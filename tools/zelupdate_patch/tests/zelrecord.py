"""Builds ZelUpdate records for tests.

A delta record comes from a patch made by Debian's bsdiff: its three bzip2
blocks are unpacked, its 64-bit control words narrowed to the record's 32-bit
ones, and the payload run-length packed behind the 24-byte header.
"""
import bz2
import struct

# Bytes 4-11 and 16-23 of the header carry no meaning for the tool; fill them
# so that a reader which looked at them would notice.
_FILLER_A = bytes.fromhex("a5c3e1f00f1e3c5a")
_FILLER_B = bytes.fromhex("5a3c1e0ff0e1c3a5")


def header(kind, new_size, size_field=24, magic=4):
    return (struct.pack("<HBB", size_field, magic, kind) + _FILLER_A +
            struct.pack("<I", new_size) + _FILLER_B)


def whole_file_record(data):
    return header(1, len(data)) + data


def _offtin(b):
    """bsdiff's 8-byte sign-magnitude integer."""
    v = int.from_bytes(b, "little")
    mag = v & ((1 << 63) - 1)
    return -mag if v >> 63 else mag


def bsdiff_to_payload(patch):
    """Turns a bzip2 BSDIFF40 patch into the record's uncompressed payload."""
    if patch[:8] != b"BSDIFF40" or len(patch) < 32:
        raise ValueError("not a bsdiff patch")
    ctrl_len = _offtin(patch[8:16])
    diff_len = _offtin(patch[16:24])
    new_size = _offtin(patch[24:32])
    pos = 32
    ctrl = bz2.decompress(patch[pos:pos + ctrl_len]); pos += ctrl_len
    diff = bz2.decompress(patch[pos:pos + diff_len]); pos += diff_len
    extra = bz2.decompress(patch[pos:])
    if len(ctrl) % 24:
        raise ValueError("control block is not whole triples")
    words = bytearray()
    for i in range(0, len(ctrl), 24):
        add = _offtin(ctrl[i:i + 8])
        ext = _offtin(ctrl[i + 8:i + 16])
        seek = _offtin(ctrl[i + 16:i + 24])
        if not (0 <= add < 1 << 32 and 0 <= ext < 1 << 32 and abs(seek) < 1 << 31):
            raise ValueError("control triple does not fit 32-bit words")
        seek_word = (1 << 31 | -seek) if seek < 0 else seek
        words += struct.pack("<III", add, ext, seek_word)
    return (b"BSDIFF40" + struct.pack("<QQQ", len(words), len(diff), new_size) +
            bytes(words) + diff + extra), new_size


def rle_pack(data):
    """Zero runs of two or more bytes become zero runs, the rest literals.
    Every byte is spelled out: a stream that stops before bytes the patch
    reads is a cut record to the tool."""
    out = bytearray()
    i, n = 0, len(data)
    while i < n:
        if data[i] == 0 and i + 1 < n and data[i + 1] == 0:
            j = i
            while j < n and data[j] == 0 and j - i < 128:
                j += 1
            out.append(j - i - 1)
            i = j
        else:
            j = i
            while j < n and j - i < 128 and not (data[j] == 0 and j + 1 < n and data[j + 1] == 0):
                j += 1
            out.append(0x80 | (j - i - 1))
            out += data[i:j]
            i = j
    return bytes(out)


def delta_record(payload, new_size):
    return header(4, new_size) + struct.pack("<I", len(payload)) + rle_pack(payload)


def record_from_bsdiff(patch):
    payload, new_size = bsdiff_to_payload(patch)
    return delta_record(payload, new_size)


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 3:
        sys.exit("usage: zelrecord.py <bsdiff patch> <record out>")
    with open(sys.argv[1], "rb") as f:
        rec = record_from_bsdiff(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(rec)
