# Test kit: fails with the status in the kit's file "status".
import os, sys

kit = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
print("install Ambt: failing", flush=True)
sys.exit(int(open(os.path.join(kit, "status")).read()))
