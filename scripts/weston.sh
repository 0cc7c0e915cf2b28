# Sourced by scripts that need a Wayland compositor of their own, and no X
# server at all; or run as `bash scripts/weston.sh COMMAND...`, which runs
# the command on one and stops it after.
#   weston_start FOLDER
#     Starts Weston's headless compositor (a 1024x768 output, its desktop
#     shell, no config file of the user's) on a socket named after this
#     process in FOLDER/runtime, a runtime folder of the caller's own (mode
#     0700, as XDG_RUNTIME_DIR must be), never the user's. Exports
#     XDG_RUNTIME_DIR and WAYLAND_DISPLAY, unsets DISPLAY (nothing may fall
#     back on an X server) and sets weston_pid, by which the caller stops it
#     (or kills it, as a compositor that goes away). Its log is FOLDER/weston.log.
weston_start() {
  local dir=$1
  mkdir -p "$dir/runtime"
  chmod 0700 "$dir/runtime"
  export XDG_RUNTIME_DIR=$dir/runtime
  export WAYLAND_DISPLAY=talvo-weston-$$
  unset DISPLAY
  weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --no-config --idle-time=0 \
    --width=1024 --height=768 --log="$dir/weston.log" >/dev/null 2>&1 &
  weston_pid=$!
  # Ready once its shell client runs: before that a client's first window
  # may wait on a shell that is not there yet.
  for _ in $(seq 400); do
    [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && grep -q "launching '.*weston-desktop-shell'" "$dir/weston.log" 2>/dev/null && break
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] || { echo "Weston did not start:" >&2; cat "$dir/weston.log" >&2; exit 1; }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  weston_dir=$(mktemp -d)
  trap 'kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null; rm -rf "$weston_dir"' EXIT
  weston_start "$weston_dir"
  "$@"
  exit
fi
