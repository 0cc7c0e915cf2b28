"""Prints "member offset" for every member of the uniform blocks in a SPIR-V
file, from spirv-cross's reflection. argv: spirv-cross, spv file."""
import json
import subprocess
import sys

reflection = json.loads(subprocess.run([sys.argv[1], sys.argv[2], "--reflect"], check=True, capture_output=True,
                                       text=True).stdout)
types = reflection["types"]


def walk(type_name, base, prefix):
    for m in types[type_name]["members"]:
        name, offset = prefix + m["name"], base + m["offset"]
        print(name, offset)
        if m["type"] in types and not m.get("array"):
            walk(m["type"], offset, name + ".")


for ubo in reflection.get("ubos", []):
    block = types[ubo["type"]]["members"]
    # A block holding one array of one struct is read by index: its members are the struct's.
    if len(block) == 1 and block[0].get("array") == [1] and block[0]["type"] in types:
        walk(block[0]["type"], block[0]["offset"], "")
    else:
        walk(ubo["type"], 0, "")
