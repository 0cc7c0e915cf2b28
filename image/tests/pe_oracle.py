#!/usr/bin/python3
"""Dumps pefile's view of a PE32 image for the loader tests.

usage: pe_oracle.py IMAGE NEW_BASE MAPPED_AT_PREFERRED MAPPED_AT_NEW_BASE

Prints tab-separated records (numbers in decimal) and writes pefile's memory
image at the preferred base and, relocated by pefile, at NEW_BASE.
"""
import sys

import pefile

DIRS = [
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"],
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"],
]


def text(b):
    return b.decode("latin-1") if b is not None else ""


# pefile cuts long names and large tables as a guard against corrupt files;
# lift those guards above what real DLLs hold (libgnat exports over 8192
# names) so the oracle reports the tables whole.
pefile.MAX_IMPORT_SYMBOLS = 1 << 20
pefile.MAX_IMPORT_NAME_LENGTH = 1 << 16
pefile.MAX_DLL_LENGTH = 1 << 16
pefile.MAX_SYMBOL_NAME_LENGTH = 1 << 16


def main():
    path, new_base, out_pref, out_new = sys.argv[1], int(sys.argv[2], 0), sys.argv[3], sys.argv[4]
    pe = pefile.PE(path, fast_load=True, max_symbol_exports=1 << 16)
    pe.parse_data_directories(directories=DIRS)
    oh, fh = pe.OPTIONAL_HEADER, pe.FILE_HEADER
    out = []
    out.append(["image", oh.ImageBase, oh.SizeOfImage, oh.AddressOfEntryPoint, oh.SizeOfStackReserve,
                1 if fh.Characteristics & 0x2000 else 0, oh.SizeOfHeaders, len(pe.__data__)])
    for s in pe.sections:
        out.append(["section", text(s.Name.rstrip(b"\0")), s.VirtualAddress, s.Misc_VirtualSize,
                    s.SizeOfRawData, s.PointerToRawData, s.Characteristics])
    for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        for imp in d.imports:
            name = "#%d" % imp.ordinal if imp.import_by_ordinal else text(imp.name)
            out.append(["import", text(d.dll), name, imp.address - oh.ImageBase])
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for e in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            out.append(["export", text(e.name), e.ordinal, e.address, 1 if e.forwarder else 0])
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for r in block.entries:
            if r.type != 0:
                out.append(["reloc", r.type, r.rva])
    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        t = pe.DIRECTORY_ENTRY_TLS.struct
        out.append(["tls", "preferred", t.StartAddressOfRawData, t.EndAddressOfRawData, t.AddressOfIndex,
                    t.SizeOfZeroFill])
    with open(out_pref, "wb") as f:
        f.write(pe.get_memory_mapped_image(max_virtual_address=1 << 32))
    relocated = pe.get_memory_mapped_image(max_virtual_address=1 << 32, ImageBase=new_base)
    with open(out_new, "wb") as f:
        f.write(relocated)
    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        t = pe.DIRECTORY_ENTRY_TLS.struct
        out.append(["tls", "moved", t.StartAddressOfRawData, t.EndAddressOfRawData, t.AddressOfIndex,
                    t.SizeOfZeroFill])
    for row in out:
        print("\t".join(str(v) for v in row))


if __name__ == "__main__":
    main()
