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
    walk(ubo["type"], 0, "")
