# Quitting Dolphin while the extension's badges queries are in flight, once: what
# scripts/dolphin-quit repeats and scripts/desktop-test checks. Sourced after
# scripts/lib/desktop.bash, by a caller that defines wait_for.

# dolphin_quit_once DIR PLUGIN_DIR SERVICE FOLDERS: in the empty folder DIR, a vault of
# FOLDERS folders of 30 notes each, a tw-dev-service (the program SERVICE), and Dolphin
# with the plugins of PLUGIN_DIR (empty: the installed ones) on a display of its own.
# Once the extension knows the vault, the service answers every query 3 s late;
# Dolphin walks into each folder and out again (each one asking for its notes'
# badges), then is told to quit (ctrl+Q) while those queries still wait for their
# answers. Sets
#   quit_result   "ok", "no-window", "no-queries", "hang" (still running 5 s after the
#                 quit; then killed) or "status N" (exit status N, not 0)
#   quit_ms       from the key to the process's end
#   quit_aborts   the lines of its log that tell of an abort or heap corruption
# and leaves nothing running.
dolphin_quit_once() {
  local dir=$1 plugins=$2 service=$3 folders=$4 vault=$1/Notes i j row port pid status limit started
  quit_result='' quit_ms='' quit_aborts=''
  mkdir -p "$vault"
  desktop_session_files "$dir"
  for ((i = 0; i < folders; i++)); do
    mkdir -p "$vault/Folder $i"
    for ((j = 0; j < 30; j++)); do printf '# %d\n' "$j" >"$vault/Folder $i/Note $j.md"; done
  done
  printf '{"%s":"conflict"}' "$vault/Folder 0/Note 0.md" >"$dir/state.json"
  "$service" --port 0 --vault "notes=$vault" --state "$dir/state.json" \
    --handoff "$dir/config/TarnWick/handoff.json" --token quit-test-token >"$dir/service.out" 2>"$dir/service.err" &
  local service_pid=$!
  wait_for 10 grep -q '"port"' "$dir/service.out" || { quit_result=no-service; kill "$service_pid"; return; }
  if ! desktop_xvfb "$dir"; then
    quit_result=no-display
    kill "$service_pid" 2>/dev/null
    kill "$desktop_xvfb_pid" 2>/dev/null
    return
  fi
  local xvfb_pid=$desktop_xvfb_pid display=$desktop_display
  if desktop_start_shown dolphin "$vault" "$display" "$dir" "$plugins"; then
    pid=$desktop_pid
    [[ $(cat "$dir/service.out") =~ \"port\":([0-9]+) ]] && port=${BASH_REMATCH[1]}
    wait_for 15 dolphin_quit_roots "$dir" || true
    curl -s -m 5 -H 'authorization: Bearer quit-test-token' -H 'content-type: application/json' \
      -d '{"fault":"delay=3000"}' "http://127.0.0.1:$port/dev/fault" >/dev/null || true
    # Into folders and back, as a person does: the folder's row clicked, Return, then
    # up again; the window's name says where it is. The six first rows are on screen
    # (folders sort first, in natural order, below the header at y 85 - 26).
    for ((i = 0; i < folders; i++)); do
      row=$((i % 6))
      DISPLAY=$display xdotool mousemove 360 $((85 + row * 52)) click 1
      sleep 0.3
      DISPLAY=$display xdotool key Return
      wait_for 5 dolphin_quit_window "$display" "Folder $row" || true
      sleep 0.3
      DISPLAY=$display xdotool key alt+Up
      wait_for 5 dolphin_quit_window "$display" Notes || true
    done
    # And into the first once more, where its notes' badges are asked.
    DISPLAY=$display xdotool mousemove 360 85 click 1
    sleep 0.3
    DISPLAY=$display xdotool key Return
    wait_for 5 dolphin_quit_window "$display" "Folder 0" || true
    # The queries asked by now wait 3 s for their answers.
    if wait_for 5 dolphin_quit_pending "$dir"; then
      started=${EPOCHREALTIME/./}
      DISPLAY=$display xdotool key ctrl+q
      limit=$((SECONDS + 5))
      while kill -0 "$pid" 2>/dev/null && ((SECONDS < limit)); do sleep 0.01; done
      quit_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
      if kill -0 "$pid" 2>/dev/null; then
        quit_result=hang
        import -display "$display" -window root "$dir/hang.png" 2>/dev/null || true
        # TW_QUIT_STACKS=1: where each of its threads is, into DIR/stacks.txt.
        [[ -n ${TW_QUIT_STACKS:-} ]] && gdb -p "$(pgrep -x dolphin -P "$(pgrep -P "$pid" | head -n 1)" || pgrep -P "$pid" -x dolphin)" \
          -batch -ex 'thread apply all bt' >"$dir/stacks.txt" 2>&1
        pkill -KILL -P "$pid" 2>/dev/null || true
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
      else
        status=0
        wait "$pid" || status=$?
        if ((status == 0)); then quit_result=ok; else quit_result="status $status"; fi
      fi
    else
      quit_result=no-queries
      dolphin_quit_end "$pid"
    fi
  else
    quit_result=no-window
    dolphin_quit_end "$desktop_pid"
  fi
  quit_aborts=$(grep -aiE 'corrupted|double free|free\(\)|malloc\(\)|Aborted|AddressSanitizer|terminate called|Segmentation' \
    "$dir/fm.log" 2>/dev/null || true)
  kill "$service_pid" "$xvfb_pid" 2>/dev/null
  wait "$service_pid" "$xvfb_pid" 2>/dev/null || true
}

dolphin_quit_window() { DISPLAY=$1 xdotool search --onlyvisible --name "^$2\$" >/dev/null 2>&1; }
dolphin_quit_roots() { [[ $(cat "$1/record.json" 2>/dev/null) == *'"roots":["'* ]]; }
# Badges queries asked and not answered, as the host's record says.
dolphin_quit_pending() { grep -qE '"pending":[1-9]' "$1/record.json" 2>/dev/null; }
# The session started as PID (dbus-run-session, once the namespaces' tools have
# exec'd): its bus and Dolphin first, which it would leave running when ended itself.
dolphin_quit_end() {
  pkill -TERM -P "$1" 2>/dev/null || true
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
