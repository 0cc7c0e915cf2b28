# Sourced by the sample game's scripts: an X server of the script's own
# (Xvfb, display number from -displayfd, never a fixed one), stopped by its
# process id when the script exits, with the script's work folder removed.
#   glgame_work   a new work folder (made on sourcing)
#   glgame_xvfb   starts the server and exports DISPLAY (and Mesa's lavapipe
#                 as the Vulkan driver, the one GPU of a machine without one)
glgame_work=$(mktemp -d)
glgame_xpid=
glgame_cleanup() {
  [ -n "$glgame_xpid" ] && kill "$glgame_xpid" 2>/dev/null && wait "$glgame_xpid" 2>/dev/null
  rm -rf "$glgame_work"
}
trap glgame_cleanup EXIT

glgame_xvfb() {
  exec 3>"$glgame_work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  glgame_xpid=$!
  exec 3>&-
  for _ in $(seq 200); do [ -s "$glgame_work/display" ] && break; sleep 0.05; done
  [ -s "$glgame_work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$glgame_work/display")"
  local lvp=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
  if [ -f "$lvp" ]; then export VK_ICD_FILENAMES=$lvp; fi
}
