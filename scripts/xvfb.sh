# Sourced by scripts that need an X server of their own, or none that
# answers.
#   xvfb_start FOLDER [Xvfb option...]
#     Starts Xvfb on a 1024x768 screen with a display number it picks itself
#     (-displayfd, written to FOLDER/display: never a fixed number, since other
#     runs may share the machine), exports DISPLAY, unsets WAYLAND_DISPLAY
#     (SDL would otherwise open the windows on the user's Wayland desktop)
#     and sets xvfb_pid, by which the caller stops it.
xvfb_start() {
  local dir=$1
  shift
  exec 3>"$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp "$@" >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.05; done
  [ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$dir/display")"
  unset WAYLAND_DISPLAY
}

# no_display_cases FOLDER
#   Sets the array no_display to environments in which no display answers,
#   each "VARIABLES|what a refusal names them": an X display number no
#   server has (none holds its lock or its socket), a Wayland socket that
#   is not there (in FOLDER, made as a runtime folder), neither set. Run
#   with DISPLAY and WAYLAND_DISPLAY unset and the case's VARIABLES.
no_display_cases() {
  local n=$((4000 + $$ % 1000))
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  mkdir -p "$1"
  chmod 0700 "$1"
  no_display=(
    "DISPLAY=:$n|DISPLAY=:$n, WAYLAND_DISPLAY not set"
    "XDG_RUNTIME_DIR=$1 WAYLAND_DISPLAY=talvo-no-such-socket|DISPLAY not set, WAYLAND_DISPLAY=talvo-no-such-socket"
    "|neither DISPLAY nor WAYLAND_DISPLAY is set"
  )
}
