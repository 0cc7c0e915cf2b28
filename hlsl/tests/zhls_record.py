#!/usr/bin/python3
"""An independent reader and writer of the serialised program record ("ZHLS",
version 1), written from the format description with Python's struct module.

  zhls_record.py dump FILE    print the record's fields, one per line
  zhls_record.py sample FILE  write a record with every kind of field

The printed form is the one the C++ tests print for a Program.
"""
import struct
import sys


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u32(self):
        if len(self.data) - self.pos < 4:
            raise Short()
        (v,) = struct.unpack_from('<I', self.data, self.pos)
        self.pos += 4
        return v

    def text(self):
        n = self.u32()
        if len(self.data) - self.pos < n:
            raise Short()
        s = self.data[self.pos:self.pos + n]
        self.pos += n
        return s


CONSTANT_FIELDS = ('register_set', 'register_index', 'register_count', 'param_class', 'type',
                   'rows', 'columns', 'elements', 'struct_members', 'bytes')


def read(data):
    r = Reader(data)
    if r.data[:4] != b'ZHLS' or len(data) < 8:
        raise ValueError('bad magic')
    r.pos = 4
    if r.u32() != 1:
        raise ValueError('bad version')
    rec = {'stage': r.u32() & 0xFF, 'major': r.u32(), 'minor': r.u32(), 'glsl': r.text()}
    rec['constants'] = []
    for _ in range(r.u32()):
        name = r.text()
        rec['constants'].append((name,) + tuple(r.u32() for _ in CONSTANT_FIELDS))
    for key in ('inputs', 'varyings'):
        rec[key] = [(r.u32(), r.u32()) for _ in range(r.u32())]
    rec['render_targets'] = r.u32()
    flags = r.u32()
    rec['writes_depth'] = flags & 1
    rec['writes_point_size'] = (flags >> 1) & 1
    rec['samplers'] = [(r.u32(), r.u32()) for _ in range(r.u32())]
    rec['float_registers'] = r.u32()
    if r.pos != len(data):
        raise ValueError('trailing bytes')
    return rec


def write(rec):
    def text(b):
        return struct.pack('<I', len(b)) + b
    out = b'ZHLS' + struct.pack('<IIII', 1, rec['stage'], rec['major'], rec['minor']) + text(rec['glsl'])
    out += struct.pack('<I', len(rec['constants']))
    for c in rec['constants']:
        out += text(c[0]) + struct.pack('<10I', *c[1:])
    for key in ('inputs', 'varyings'):
        out += struct.pack('<I', len(rec[key]))
        for usage, index in rec[key]:
            out += struct.pack('<II', usage, index)
    flags = (1 if rec['writes_depth'] else 0) | (2 if rec['writes_point_size'] else 0)
    out += struct.pack('<III', rec['render_targets'], flags, len(rec['samplers']))
    for reg, typ in rec['samplers']:
        out += struct.pack('<II', reg, typ)
    out += struct.pack('<I', rec['float_registers'])
    return out


def describe(rec):
    lines = ['stage %d' % rec['stage'], 'major %d' % rec['major'], 'minor %d' % rec['minor'],
             'glsl %s' % rec['glsl'].hex()]
    for c in rec['constants']:
        lines.append('constant %s %s' % (c[0].hex(), ' '.join(str(v) for v in c[1:])))
    for key in ('inputs', 'varyings'):
        for usage, index in rec[key]:
            lines.append('%s %d %d' % (key[:-1], usage, index))
    lines += ['render_targets %d' % rec['render_targets'], 'writes_depth %d' % rec['writes_depth'],
              'writes_point_size %d' % rec['writes_point_size']]
    for reg, typ in rec['samplers']:
        lines.append('sampler %d %d' % (reg, typ))
    lines.append('float_registers %d' % rec['float_registers'])
    return '\n'.join(lines) + '\n'


SAMPLE = {
    'stage': 1, 'major': 3, 'minor': 0,
    'glsl': b'// ps_3_0\x00embedded zero\n\xc3\xa9\xff void main() {}\n',
    'constants': [(b'g_world', 2, 4, 4, 2, 3, 4, 4, 1, 0, 64),
                  (b'', 0xFFFFFFFF, 1, 2, 3, 4, 5, 6, 7, 8, 9),
                  (b'tex\x00sampler', 3, 0, 1, 4, 12, 1, 1, 1, 0, 4)],
    'inputs': [(0, 0), (5, 3)],
    'varyings': [(10, 1), (257, 0), (5, 15)],
    'render_targets': 0x80000005, 'writes_depth': 0, 'writes_point_size': 1,
    'samplers': [(0, 12), (7, 14), (15, 99)],
    'float_registers': 224,
}


def main(argv):
    if len(argv) == 3 and argv[1] == 'dump':
        with open(argv[2], 'rb') as f:
            sys.stdout.write(describe(read(f.read())))
        return 0
    if len(argv) == 3 and argv[1] == 'sample':
        with open(argv[2], 'wb') as f:
            f.write(write(SAMPLE))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
