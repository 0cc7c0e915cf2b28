"""pefile's view of a PE file's resources, the oracle of the resource tests.

tree FILE: one line per resource, in directory order:
  TYPE NAME LANGUAGE RVA SIZE CODEPAGE DATA-HEX
  (ids as "#n", names upper-cased as the Windows loader compares them)
version FILE: the version block's fixed fields and its strings
  fixed FILEVERSION-MS FILEVERSION-LS PRODUCTVERSION-MS PRODUCTVERSION-LS FILETYPE
  string TABLE NAME VALUE-HEX (value in code page 1252)
  translation HEX
"""
import sys

import pefile


def key(entry):
    return str(entry.name).upper() if entry.name is not None else "#%d" % entry.id


def main():
    mode, path = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    if mode == "tree":
        for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for n in t.directory.entries:
                for lang in n.directory.entries:
                    d = lang.data.struct
                    data = pe.get_data(d.OffsetToData, d.Size)
                    print(key(t), key(n), lang.id, d.OffsetToData, d.Size, d.CodePage, data.hex())
    elif mode == "version":
        f = pe.VS_FIXEDFILEINFO[0]
        print("fixed", f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS, f.FileType)
        for info in pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                for name, value in table.entries.items():
                    print("string", table.LangID.decode(), name.decode(), value.decode().encode("cp1252").hex())
            for var in getattr(info, "Var", []):
                for value in var.entry.values():
                    print("translation", value)


main()
