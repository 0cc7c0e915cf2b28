#!/usr/bin/env bash
# Runs the lifted mmnodev guest in its "stuck" mode on a host playback
# device whose open never returns: a FIFO that has no reader (opening it for
# writing blocks until one comes), reached through ALSA's file plugin
# (driver alsa: its configuration in this script's scratch folder) or SDL's
# disk driver (driver disk); or a PulseAudio server of this script's own,
# stopped (SIGSTOP), behind ALSA's pulse plugin (driver pulse: libpulse
# gives up only after its own timeout of half a minute). The game must end,
# with the expected output; one that does not is named with the last thing
# it printed.
# usage: run_mmstuck.sh alsa|disk|pulse launcher module exe expected
set -uo pipefail
. "$(dirname "$0")/game_end.sh"
driver=$1 launcher=$2 module=$3 exe=$4 expected=$5
work=$(mktemp -d)
game= server=
cleanup() {
  [ -n "$game" ] && kill -KILL "$game" 2>/dev/null
  if [ -n "$server" ]; then
    kill -CONT "$server" 2>/dev/null
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/device.fifo"
export XDG_DATA_HOME=$work/data SDL_AUDIO_DRIVER=$driver
unset MMNODEV_BACKGROUND MMNODEV_AUDIO_DUMP
mkdir -p "$XDG_DATA_HOME"
if [ "$driver" = alsa ]; then
  # ALSA's whole configuration: the default device writes into the FIFO
  # (opened when the device's parameters are set).
  cat >"$work/asound.conf" <<CONF
pcm.null { type null }
pcm.!default {
  type file
  slave.pcm "null"
  file "$work/device.fifo"
  format "raw"
}
CONF
  export ALSA_CONFIG_PATH=$work/asound.conf
elif [ "$driver" = pulse ]; then
  # The server and its clients keep to the scratch folder; a client never
  # starts a server of its own.
  export SDL_AUDIO_DRIVER=alsa HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
  export PULSE_CLIENTCONFIG=$work/client.conf
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
  if ! command -v pulseaudio >/dev/null; then
    echo "pulseaudio is not installed (scripts/apt/sound.txt: run scripts/install_deps.sh)"
    exit 1
  fi
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no --system=no \
    -L module-null-sink -L "module-native-protocol-unix socket=$work/pulse.sock auth-anonymous=1" \
    >"$work/pulse.log" 2>&1 &
  server=$!
  end=$((SECONDS + 20))
  while [ $SECONDS -lt $end ] && [ ! -S "$work/pulse.sock" ] && kill -0 "$server" 2>/dev/null; do
    sleep 0.1
  done
  if [ ! -S "$work/pulse.sock" ]; then
    echo "the PulseAudio server did not start; its output:"
    cat "$work/pulse.log"
    exit 1
  fi
  kill -STOP "$server"
  cat >"$work/asound.conf" <<CONF
pcm.!default {
  type pulse
  server "unix:$work/pulse.sock"
}
CONF
  export ALSA_CONFIG_PATH=$work/asound.conf
else
  export SDL_AUDIO_DISK_OUTPUT_FILE=$work/device.fifo
fi
"$launcher" --module "$module" --exe "$exe" --game "$(dirname "$exe")" -- stuck >"$work/out" 2>"$work/err" &
game=$!
# Every call of the game has a bound of its own (2 s at most); this one
# only names a game that hangs.
end=$((SECONDS + 20))
while [ $SECONDS -lt $end ] && kill -0 "$game" 2>/dev/null; do
  sleep 0.1
done
if kill -0 "$game" 2>/dev/null; then
  echo "the game has not ended 20 s after it started on a device whose open never returns; it printed:"
  cat "$work/out"
  echo "(end; it hangs in the call after the last line) its standard error:"
  cat "$work/err"
  exit 1
fi
# The device must not have answered, or nothing was tested.
game_end "$expected" "playback device does not answer" "the device's open came back"
echo "the game went on with a device whose open never returns ($driver)"
