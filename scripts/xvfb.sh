# Sourced by scripts that need an X server of their own.
#   xvfb_start FOLDER [Xvfb option...]
#     Starts Xvfb on a 1024x768 screen with a display number it picks itself
#     (-displayfd, written to FOLDER/display: never a fixed number, since other
#     runs may share the machine), exports DISPLAY and sets xvfb_pid, by which
#     the caller stops it.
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
}
