#!/usr/bin/env bash
# Runs the lifted wave-output guest mmwave.exe (run_win32_guest.sh) with its
# AUDIO_DUMP setting, on SDL's disk audio driver (mode disk: the device's
# file is checked too) or as a background run on the dummy driver (mode
# dummy), and checks the audio with check_mmwave.py.
# usage: run_mmwave.sh disk|dummy launcher module exe expected [launcher options...]
set -uo pipefail
mode=$1
shift
here=$(dirname "$0")
audio=$(mktemp -d)
trap 'rm -rf "$audio"' EXIT
unset SDL_AUDIO_DRIVER SDL_AUDIO_DISK_OUTPUT_FILE MMWAVE_BACKGROUND
export MMWAVE_AUDIO_DUMP=$audio/dump.raw
if [ "$mode" = disk ]; then
  export SDL_AUDIO_DRIVER=disk SDL_AUDIO_DISK_OUTPUT_FILE=$audio/device.raw
  device=$audio/device.raw
else
  export MMWAVE_BACKGROUND=1
  device=
fi
bash "$here/../../launcher/tests/run_win32_guest.sh" "$@" || exit 1
/usr/bin/python3 "$here/check_mmwave.py" "$audio/dump.raw" $device
