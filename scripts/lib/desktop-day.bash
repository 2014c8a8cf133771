# A day in a file manager, read off the screen: sourced by scripts/desktop-test, whose
# helpers (shot, row_badges, wait_for, service_post, xdo...) it uses. One session per
# file manager, on a vault the user reaches through a symbolic link (~/MyNotes), with
# a second vault on a file system that never answers a lookup:
#   - badges show through the link, the held vault costing the healthy one nothing;
#   - the service stops answering while a badge changes: the change shows once it
#     answers again;
#   - the application quits and starts again on another port with other badges: the
#     new badges show;
#   - the vault's folder through the link has the menu item, which opens the link;
#   - the vault is closed: its badges go; the application quits and takes its
#     hand-off file with it: no badge stays;
#   - the file manager ends at once, with a root still held.
# TW_DESKTOP_NO_HELD=1 lists no held vault. TW_DESKTOP_MODULES_FROM=BUILD_DIR loads the modules of another build (an older
# commit's, to see these cases fail there).

# day_service STATE: tw-dev-service on a free port with the two vaults and STATE;
# sets port and token, and adds it to pids. Non-zero when it did not start.
day_service() {
  "$root_dir/$build/tools/tw-dev-service" --port 0 --vault "notes=$day_vault" ${day_held:+--vault "held=$day_held"} \
    --state "$1" --handoff "$tmp/config/TarnWick/handoff.json" --token desktop-test-token --remove-handoff-on-exit \
    >"$tmp/service.out" 2>"$tmp/service.err" &
  day_service_pid=$!
  pids+=("$day_service_pid")
  token=desktop-test-token
  wait_for 10 grep -q '"port"' "$tmp/service.out" || return 1
  [[ $(cat "$tmp/service.out") =~ \"port\":([0-9]+) ]] && port=${BASH_REMATCH[1]}
}

day_stop_service() {
  kill "$day_service_pid" 2>/dev/null || true
  wait "$day_service_pid" 2>/dev/null || true
}

# day_rows_show FM PNG WANT...: whether the rows show WANT (conflict, unsaved, none)
# in order.
day_rows_show() {
  local fm=$1 png=$2 i=0 want o b got
  shift 2
  for want in "$@"; do
    read -r o b < <(row_badges "$png" "$fm" "$i")
    got=none
    ((o >= 6 && b == 0)) && got=conflict
    ((b >= 6 && o == 0)) && got=unsaved
    ((o > 0 && b > 0)) && got=both
    [[ $got == "$want" ]] || return 1
    i=$((i + 1))
  done
}

# day_expect FM SECONDS NAME WANT...: waits up to SECONDS for the rows to show WANT;
# the last screenshot is kept as NAME.
day_expect() {
  local fm=$1 limit=$(($(now_us) + $2 * 1000000)) name=$3 png
  shift 3
  png=$shots/$fm-day-$name.png
  while :; do
    shot "$png"
    day_rows_show "$fm" "$png" "$@" && return 0
    (($(now_us) > limit)) && return 1
    sleep 0.3
  done
}

# day_check FM SECONDS NAME WHAT WANT...: day_expect, told as a check.
day_check() {
  local fm=$1 seconds=$2 name=$3 what=$4 t0
  shift 4
  t0=$(now_us)
  if day_expect "$fm" "$seconds" "$name" "$@"; then
    pass "on screen: $what ($*) after $((($(now_us) - t0) / 1000)) ms"
  else
    check_failed "on screen: $what: not $* within $seconds s (screenshot $fm-day-$name.png)"
  fi
}

run_day() {
  local fm=$1 t0 hold_fs=$root_dir/$build/tests/tw-hold-fs
  section "$fm: a day (links, a held vault, hangs, restarts, gone vaults)"
  cmake --build "$build" --target tw-hold-fs -j 4 >/dev/null 2>&1 || true  # when libfuse3 is there
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tw-desktop.XXXXXX")
  desktop_session_files "$tmp"
  local desk=$tmp/desk
  day_vault=$desk/vaults/Notes
  mkdir -p "$day_vault"
  ln -s "$day_vault" "$desk/MyNotes"
  printf '# Ideas\n' >"$day_vault/Ideas.md"
  printf '# Road map\n' >"$day_vault/Road map.md"
  printf '# Welcome\n' >"$day_vault/Welcome.md"
  # The same rows in every file manager: three notes, sorted alike.
  printf '{"%s":"conflict","%s":"unsaved"}' "$day_vault/Ideas.md" "$day_vault/Road map.md" >"$tmp/state.json"

  # A vault on a mount whose lookups never answer (a server gone away).
  day_held='' day_hold_pid=''
  if [[ -n ${TW_DESKTOP_NO_HELD:-} ]]; then
    say "TW_DESKTOP_NO_HELD: no held vault"
  elif [[ -x $hold_fs && -w /dev/fuse ]]; then
    mkdir -p "$tmp/held"
    "$hold_fs" "$tmp/held" >"$tmp/hold.log" 2>&1 &
    day_hold_pid=$!
    if wait_for 5 bash -c "[[ \$(stat -c %d '$tmp/held') != \$(stat -c %d '$tmp') ]]"; then
      day_held=$tmp/held/vault
    else
      say "tw-hold-fs did not mount: no held vault"
    fi
  else
    say "no tw-hold-fs or /dev/fuse: no held vault"
  fi

  local xvfb_ok=1 module_dir started_ok=1
  desktop_xvfb "$tmp" || xvfb_ok=0
  pids+=("$desktop_xvfb_pid")
  ((xvfb_ok)) || { check_failed "Xvfb did not start"; day_end; return; }
  display_number=${desktop_display#:}
  module_dir=$(desktop_module_dir "${TW_DESKTOP_MODULES_FROM:-$root_dir/$build}" "$fm")
  ((installed)) && module_dir=''

  day_service "$tmp/state.json" || { check_failed "tw-dev-service did not start"; day_end; return; }
  desktop_start_shown "$fm" "$desk/MyNotes" ":$display_number" "$tmp" "$module_dir" || started_ok=0
  pids+=("$desktop_pid")
  if ((!started_ok)); then
    check_failed "no $fm window on MyNotes"
    tail -n 20 "$tmp/fm.log" >&2
    day_end
    return
  fi

  # 1. Through the link, with the held vault listed too.
  day_check "$fm" 15 1-through-link "through a link to the vault${day_held:+, a held vault beside it}" \
    conflict unsaved none

  # 2. The service stops answering; Welcome.md becomes unsaved meanwhile.
  service_post /dev/fault '{"fault":"never-answer"}'
  service_post /dev/badge "{\"path\":\"$day_vault/Welcome.md\",\"badge\":\"unsaved\"}"
  sleep 8
  service_post /dev/fault '{"fault":null}'
  day_check "$fm" 20 2-after-hang "a change made while the service hung, once it answers" conflict unsaved unsaved

  # 3. The application quits and starts again on another port, its badges changed.
  day_stop_service
  printf '{"%s":"unsaved","%s":"conflict"}' "$day_vault/Ideas.md" "$day_vault/Welcome.md" >"$tmp/state2.json"
  sleep 1
  day_service "$tmp/state2.json" || { check_failed "tw-dev-service did not start again"; day_end; return; }
  day_check "$fm" 15 3-after-restart "the badges of the application run again" unsaved none conflict

  # The vault's folder seen through the link, from the folder above: its menu has the
  # item, and it opens the folder as the user sees it.
  local x y
  read -r x y < <(row_point "$fm" 2)
  xdo mousemove "$x" "$y" click 1  # the window has the keyboard
  sleep 0.3
  xdo key alt+Up
  if wait_for 5 window_named desk; then
    sleep 1
    local url="tarnwick://open-folder?path=$(encode_path "$desk/MyNotes")"
    context_menu "$fm" 0  # MyNotes, then vaults
    shot "$shots/$fm-day-3-menu-through-link.png"
    if [[ $(record) == *"{\"selection\":[\"$desk/MyNotes\"],\"items\":[\"openFolder:\"]}"* ]]; then
      choose_ours
      if wait_for 5 opened_has "$url"; then
        pass "Open with TarnWick on the vault's folder through the link launched $url"
      else
        check_failed "the handler did not get $url (it got: $(tr '\n' ' ' <"$tmp/opened.txt" 2>/dev/null))"
      fi
    else
      xdo key Escape
      check_failed "no menu item on the vault's folder through the link: $(grep -o '"menus":.*' <<<"$(record)")"
    fi
    open_row "$fm" 0
    wait_for 5 window_named MyNotes || check_failed "the window did not go back to MyNotes"
    # Drawn again before the next case looks: a folder still loading shows no badge.
    day_check "$fm" 15 3-back-through-link "the badges, back in the folder" unsaved none conflict
  else
    check_failed "the window did not go up to $desk"
  fi

  # 4. The vault is closed (the roots refresh, every 30 s, says so) and opened again;
  # then the application quits, its hand-off file with it.
  service_post /dev/vaults "{\"vaults\":[${day_held:+{\"id\":\"held\",\"root\":\"$day_held\"\}}]}"
  day_check "$fm" 40 4-vault-closed "no badge of a closed vault" none none none
  service_post /dev/vaults "{\"vaults\":[{\"id\":\"notes\",\"root\":\"$day_vault\"}]}"
  day_check "$fm" 40 4-vault-reopened "the badges of the vault opened again" unsaved none conflict
  day_stop_service
  day_check "$fm" 15 5-application-gone "no badge once the application is gone" none none none

  # 6. Ended with a root still held below: a thread asleep in the kernel on that mount
  # would keep the process from ending, even on SIGKILL (the file managers' own quit
  # leaves them running under Xvfb here, with or without the extension: not a check).
  local fm_pid
  fm_pid=$(pstree -p "$desktop_pid" | grep -oE "(${fm:0:15}|org\.gnome\.Naut)[a-z.]*\(([0-9]+)" | head -1 | tr -dc 0-9)
  if [[ -n $fm_pid ]]; then
    t0=$(now_us)
    kill -TERM "$fm_pid"
    if wait_for 3 bash -c "[[ ! -e /proc/$fm_pid ]] || grep -q '^State:.*Z' /proc/$fm_pid/status"; then
      pass "$fm ended ${day_held:+with a vault still held }$((($(now_us) - t0) / 1000)) ms after SIGTERM"
    else
      check_failed "$fm still there 3 s after SIGTERM ($(grep '^State' "/proc/$fm_pid/status" 2>/dev/null))"
    fi
  else
    check_failed "no $fm process found below $desktop_pid"
  fi
  grep -iE 'abort|corrupted|segmentation' "$tmp/fm.log" >&2 && check_failed "$fm's log tells of a crash"
  day_end
}

day_end() {
  cleanup_run
  if [[ -n $day_hold_pid ]]; then
    kill -KILL "$day_hold_pid" 2>/dev/null || true
    wait "$day_hold_pid" 2>/dev/null || true
    umount -l "$tmp/held" 2>/dev/null || true
  fi
  [[ -z ${TW_DESKTOP_KEEP:-} ]] && rm -rf "$tmp"
  tmp=''
}
