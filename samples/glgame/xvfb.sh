# Sourced by the sample game's scripts: an X server of the script's own
# (Xvfb, display number from -displayfd, never a fixed one), stopped by its
# process id when the script exits, with the script's work folder removed.
#   glgame_work   a new work folder (made on sourcing)
#   glgame_xvfb [Xvfb option...]
#                 starts the server and exports DISPLAY (and Mesa's lavapipe
#                 as the Vulkan driver, the one GPU of a machine without one)
#   glgame_weston
#                 or a Wayland compositor instead (Weston's headless one, no
#                 X server: DISPLAY unset), its process id in glgame_wpid
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/weston.sh"
glgame_work=$(mktemp -d)
glgame_xpid= glgame_wpid=
glgame_cleanup() {
  [ -n "$glgame_xpid" ] && kill "$glgame_xpid" 2>/dev/null && wait "$glgame_xpid" 2>/dev/null
  [ -n "$glgame_wpid" ] && kill "$glgame_wpid" 2>/dev/null && wait "$glgame_wpid" 2>/dev/null
  rm -rf "$glgame_work"
}
trap glgame_cleanup EXIT

glgame_lavapipe() {
  local lvp=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
  if [ -f "$lvp" ]; then export VK_ICD_FILENAMES=$lvp; fi
}

glgame_xvfb() {
  xvfb_start "$glgame_work" "$@"
  glgame_xpid=$xvfb_pid
  glgame_lavapipe
}

glgame_weston() {
  weston_start "$glgame_work/weston"
  glgame_wpid=$weston_pid
  glgame_lavapipe
}
