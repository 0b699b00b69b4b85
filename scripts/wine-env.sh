# shellcheck shell=bash
# Sourced by the Windows scripts: a fresh wine prefix in a temporary folder
# and an X display of our own (Xvfb), both removed on exit.
#
#   wine_env_start [--window-manager]   prefix, display, fonts; a warm server
#   wine_env_cleanup                    (on exit) ends what was started

wine_env_start() {
  wine_env_work=$(mktemp -d /tmp/kestrel-windows.XXXXXX)
  wine_env_pids=()
  trap wine_env_cleanup EXIT
  # Without the Mono and Gecko prompts.
  export WINEPREFIX=$wine_env_work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

  local display=99
  while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  wine_env_pids+=($!)
  export DISPLAY=":$display"
  local ready=""
  for _ in $(seq 100); do
    if xdotool getdisplaygeometry >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [[ -n "$ready" ]] || { echo "Xvfb did not start on $DISPLAY" >&2; return 1; }
  if [[ "${1:-}" == "--window-manager" ]]; then
    openbox >/dev/null 2>&1 &
    wine_env_pids+=($!)
  fi

  # A server that stays from the first program to the last: otherwise
  # wine's helpers hold the callers' output pipes and every program waits
  # for them.
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot -i >/dev/null 2>&1
  # Debian's wine does not find its own fonts: without them every dialog
  # falls back to another font and its dialog units come out wrong.
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  # A warm start.
  wine cmd /c exit 0 >/dev/null 2>&1
}

wine_env_cleanup() {
  wineserver -k 2>/dev/null || true
  local pid
  for pid in "${wine_env_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$wine_env_work"
}

# tests/win32/WindowProbe.cpp; its lines end in CR LF.
wine_probe() {
  timeout 120 wine build-windows/tests/win32/window_probe.exe "$@" | tr -d '\r'
}
