# Test kit: works until terminated; on SIGTERM it leaves a marker beside its
# output folder and exits 143.
import argparse, os, signal, sys, time

p = argparse.ArgumentParser()
for name in ("ambt", "vspr", "patch", "out"):
    p.add_argument("--" + name, required=True)
a = p.parse_args()
os.makedirs(a.out)


def stop(signum, frame):
    with open(os.path.join(os.path.dirname(a.out), "install-terminated"), "w") as f:
        f.write("TERM\n")
    sys.exit(143)


signal.signal(signal.SIGTERM, stop)
# Who to end when a test finds the cancel did not reach this script.
with open(os.path.join(a.out, "install-pid"), "w") as f:
    f.write(str(os.getpid()))
print("install Ambt: working", flush=True)
time.sleep(60)
