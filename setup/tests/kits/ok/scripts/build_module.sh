# Test kit: a build that prints every progress line, writes the module, its
# stamp and a build log, and records its environment.
kit=$1 game=$2 data=$3
read -r stamp < "$kit/stamp.txt"
echo "Orindel game module $stamp: 2 jobs"
echo "prepared 4 tables"
echo "lifting the game code"
[ -f "$game/ambt.dat" ] || { echo "$game/ambt.dat is missing: install the game again"; exit 11; }
echo "compiling 4 files"
for f in 0 1 2 3; do echo "compiled gen_00$f.cpp"; done
echo "a line that changes nothing"
echo linking
echo signing
echo "installing the module"
mkdir -p "$data/build/current" "$data/logs"
env > "$data/build/env.txt"
echo module > "$data/build/current/thvl.dylib"
cp "$kit/stamp.txt" "$data/build/current/stamp.txt"
echo "built in 2s; lift 7s, compile 1s" > "$data/logs/build-$$.log"
printf 'built: %s' "$data/build/current/thvl.dylib"
