# shellcheck shell=bash
# Sourced by the Windows scripts: a fresh wine prefix in a temporary folder
# and an X display of our own (Xvfb), both removed on exit.
#
#   wine_env_unrandomised SCRIPT ARGS   (first) runs the script again without
#                                       address randomisation, unless it is so
#   wine_env_start [--window-manager]   prefix, display, fonts; a warm server
#   wine_env_cleanup                    (on exit) ends what was started
#   wine_set_dpi DPI                    the screen's DPI for programs started
#                                       from now on (96 is 100%, 192 200%)

# Debian's wine loader sits at a fixed address (0x7d000000) and the kernel
# puts its heap anywhere in the gigabyte above it. About once in a thousand
# starts the heap covers the page where wine must map the system's shared
# data (0x7ffe0000) and the program ends at once with status 1 and no output
# of its own ("failed to map the shared user data" when WINEDEBUG allows
# errors), whether another program starts beside it or not. Without address
# randomisation the heap starts right after the loader, far below that page.
# The setting passes to every child: the tests CTest starts, wine's own
# helpers, the programs started by the script.
wine_env_unrandomised() {
  local personality
  personality=$(cat /proc/self/personality)
  # ADDR_NO_RANDOMIZE
  if ((16#$personality & 0x0040000)); then
    return 0
  fi
  exec setarch --addr-no-randomize bash "$@"
}

wine_env_start() {
  wine_env_work=$(mktemp -d /tmp/kestrel-windows.XXXXXX)
  wine_env_pids=()
  trap wine_env_cleanup EXIT
  # Without the Mono and Gecko prompts.
  export WINEPREFIX=$wine_env_work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

  # Xvfb takes a free display itself and names it once it takes clients:
  # two runs side by side never pick the same number, and nobody polls.
  local display_file=$wine_env_work/display display=""
  mkfifo "$display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  wine_env_pids+=($!)
  read -r -t 30 display <"$display_file" || true
  [[ -n "$display" ]] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$display"
  if [[ "${1:-}" == "--window-manager" ]]; then
    openbox >/dev/null 2>&1 &
    wine_env_pids+=($!)
  fi

  # The prefix is made and settled first: wineboot returns while the
  # helpers it started (services, plug and play, the desktop) may still be
  # at work on it, and the server they run under ends only once all of them
  # have.
  mkdir -p "$WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 120 wineserver -w
  # Debian's wine does not find its own fonts: without them every dialog
  # falls back to another font and its dialog units come out wrong.
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  # Then one server from the first program to the last (wine_env_cleanup
  # ends it): otherwise wine's helpers hold the callers' output pipes and
  # every program waits for them.
  wineserver -p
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

# Wine reads the DPI from the registry when a program starts; a program that
# runs meanwhile keeps its own.
wine_set_dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
