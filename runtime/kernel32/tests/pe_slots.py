# Import slots and exports of a PE image as pefile reads them, with absolute
# addresses at the image's preferred base:
#   import <dll> <name or #ordinal> <slot address>
#   export <ordinal> <name or -> <address>      (forwarders left out)
#   base <preferred base>
#   entry <address>
import sys

import pefile

pe = pefile.PE(sys.argv[1])
base = pe.OPTIONAL_HEADER.ImageBase
print("base %08X" % base)
print("entry %08X" % (base + pe.OPTIONAL_HEADER.AddressOfEntryPoint))
for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for i in d.imports:
        name = i.name.decode() if i.name else "#%d" % i.ordinal
        print("import %s %s %08X" % (d.dll.decode(), name, i.address))
if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
    for e in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        if e.forwarder:
            continue
        print("export %d %s %08X" % (e.ordinal, e.name.decode() if e.name else "-", base + e.address))
