# What desktop-test, desktop-demo, desktop-bench and dolphin-quit share: the file
# managers' packages, where each reads its modules, starting one with the build's
# module in a private session, and waiting for and reading the screen.
# Sourced, not run.
#
# Dolphin differs: its plugins are Qt plugins, found on QT_PLUGIN_PATH, so no mount
# namespace is needed; it runs in a user namespace as an ordinary user (root gets a
# warning banner above the view, which moves every row).

# The time now in microseconds.
now_us() { echo "${EPOCHREALTIME/./}"; }
# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds.
wait_for() {
  local limit=$(($(now_us) + $1 * 1000000))
  shift
  until "$@"; do
    (($(now_us) > limit)) && return 1
    sleep 0.05
  done
}
# count_colour PNG X Y W H COLOUR [FUZZ]: pixels of the area within FUZZ (else $fuzz,
# else 8 %) of COLOUR.
count_colour() {
  convert "$1" -crop "${4}x${5}+${2}+${3}" +repage -alpha off -fuzz "${7:-${fuzz:-8%}}" -fill '#00ff00' -opaque "$6" \
    -fuzz 0 -fill black +opaque '#00ff00' -format '%[fx:round(mean.g*w*h)]' info:
}

declare -A desktop_ext_dir desktop_launch desktop_dev_package
desktop_libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
desktop_ext_dir[nautilus]=$desktop_libdir/nautilus/extensions-4
desktop_ext_dir[nemo]=$desktop_libdir/nemo/extensions-3.0
desktop_ext_dir[caja]=$desktop_libdir/caja/extensions-2.0
desktop_launch[nautilus]="nautilus --new-window"
desktop_launch[nemo]="nemo"
desktop_launch[caja]="caja --no-desktop"
desktop_launch[dolphin]="dolphin"
desktop_dev_package[nautilus]=libnautilus-extension-dev
desktop_dev_package[nemo]=libnemo-extension-dev
desktop_dev_package[caja]=libcaja-extension-dev
# Dolphin: KF6 and Qt 6 where the release has them (Debian 13), else KF5 and Qt 5
# (Debian 12). Qt 6 draws no SVG, so none of the emblems, without its SVG plugins.
desktop_kf=5
if dpkg-query -W -f='${Status}' libkf6kio-dev 2>/dev/null | grep -q "install ok installed" ||
  [[ ! $(apt-cache policy libkf6kio-dev 2>/dev/null | awk '/Candidate:/ { print $2 }') =~ ^(\(none\))?$ ]]; then
  desktop_kf=6
fi
if ((desktop_kf == 6)); then
  desktop_dev_package[dolphin]="libkf6kio-dev libkf6windowsystem-dev qt6-base-dev qt6-svg-plugins libglib2.0-dev extra-cmake-modules breeze-icon-theme"
else
  desktop_dev_package[dolphin]="libkf5kio-dev libkf5windowsystem-dev qtbase5-dev libglib2.0-dev extra-cmake-modules breeze-icon-theme"
fi
# The build targets of each file manager's extension, and where the build puts them.
declare -A desktop_target
desktop_target[nautilus]=tarnwick-nautilus desktop_target[nemo]=tarnwick-nemo desktop_target[caja]=tarnwick-caja
desktop_target[dolphin]=tarnwick-dolphin-plugins
# Dolphin's plugins, below Qt's plugin folder (qt5/plugins/kf5 or qt6/plugins/kf6).
desktop_dolphin_plugins=(overlayicon/tarnwick-badges.so kfileitemaction/tarnwick-open.so)
# desktop_module_dir BUILD_DIR FM: the folder of FM's module (Dolphin: its plugin folder).
desktop_module_dir() {
  if [[ $2 == dolphin ]]; then echo "$1/src/hosts/kde/plugins"; else echo "$1/src/hosts/gtk/$2"; fi
}

# desktop_install FM...: installs the file managers, their extension headers and what
# runs them under Xvfb and reads them through AT-SPI, when missing (apt-get; root or sudo).
desktop_install() {
  local packages=(xvfb xdotool imagemagick dbus x11-utils librsvg2-common adwaita-icon-theme curl
    at-spi2-core python3-pyatspi) fm p missing=()
  for fm in "$@"; do
    [[ -n ${desktop_dev_package[$fm]:-} ]] ||
      { echo "unknown file manager $fm (nautilus, nemo, caja, dolphin)" >&2; return 2; }
    # shellcheck disable=SC2206  # a list of package names
    packages+=("$fm" ${desktop_dev_package[$fm]})
  done
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=''
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  echo "   installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# desktop_build BUILD_DIR FM...: tw-dev-service and the modules of FM, dev preset.
desktop_build() {
  local build=$1 fm targets=(tw-dev-service)
  shift
  # The GTK modules' translations (Dolphin's plugins build their own).
  for fm in "$@"; do
    targets+=("${desktop_target[$fm]}")
    [[ $fm != dolphin && " ${targets[*]} " != *" tarnwick-translations "* ]] && targets+=(tarnwick-translations)
  done
  mkdir -p "$build"
  if ! { cmake --preset dev -B "$build" && cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } \
      >"$build/desktop-build.log" 2>&1; then
    tail -n 30 "$build/desktop-build.log" >&2
    echo "the build failed (log: $build/desktop-build.log)" >&2
    return 1
  fi
}

# desktop_session_files DIR: in DIR, a user's configuration for one run: list view,
# a session bus that starts nothing (no indexer, no volume monitors), and a tarnwick://
# handler registered by a desktop file, as a real one would be, that appends each URL
# it is given to DIR/opened.txt.
desktop_session_files() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/run" "$dir/config/glib-2.0/settings" "$dir/config/TarnWick" \
    "$dir/data/applications" "$dir/dbus-services"
  chmod 700 "$dir/run"
  cat >"$dir/config/glib-2.0/settings/keyfile" <<EOF2
[org/gnome/nautilus/preferences]
default-folder-viewer='list-view'
[org/nemo/preferences]
default-folder-viewer='list-view'
[org/mate/caja/preferences]
default-folder-viewer='list-view'
EOF2
  # Menus with icons, as the MATE and Cinnamon desktops set for GTK 3 (their settings
  # daemons' menus-have-icons), which Caja and Nemo run in.
  mkdir -p "$dir/config/gtk-3.0"
  printf '[Settings]\ngtk-menu-images=true\n' >"$dir/config/gtk-3.0/settings.ini"
  # Dolphin: the details view for every folder, double click to open (as the GTK
  # file managers: a click selects), no panels, no status bar, nothing remembered.
  mkdir -p "$dir/data/dolphin/view_properties/global"
  printf '[General]\nGlobalViewProps=true\nShowStatusBar=false\nRememberOpenedTabs=false\nShowFullPath=false\n' \
    >"$dir/config/dolphinrc"
  printf '[Dolphin]\nViewMode=1\nVersion=4\n' >"$dir/data/dolphin/view_properties/global/.directory"
  printf '[KDE]\nSingleClick=false\n' >"$dir/config/kdeglobals"
  cat >"$dir/session.conf" <<EOF2
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=$dir</listen><servicedir>$dir/dbus-services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF2
  # It also records the startup id it was given (one line per URL, empty for none),
  # which its desktop file asks for as the application's does.
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened.txt"\nprintf "%%s\\n" "${DESKTOP_STARTUP_ID:-}" >>"%s/startup-ids.txt"\n' \
    "$dir" "$dir" >"$dir/recorder"
  chmod +x "$dir/recorder"
  printf '[Desktop Entry]\nType=Application\nName=TarnWick (recorder)\nExec=%s %%u\nMimeType=x-scheme-handler/tarnwick;\nNoDisplay=true\nStartupNotify=true\n' \
    "$dir/recorder" >"$dir/data/applications/tarnwick-recorder.desktop"
  printf '[Default Applications]\nx-scheme-handler/tarnwick=tarnwick-recorder.desktop\n' >"$dir/config/mimeapps.list"
}

# desktop_xvfb DIR: starts Xvfb on a display number it finds free itself (-displayfd:
# the server takes the first number whose lock and sockets it can have, so two runs on
# one machine never meet) and sets desktop_display (":N") and desktop_xvfb_pid; its
# output goes to DIR/xvfb.log. Non-zero when no server came up within 10 s.
desktop_xvfb() {
  local dir=$1 number='' i
  : >"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1024x700x24 -nolisten tcp 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  desktop_xvfb_pid=$!
  for ((i = 0; i < 100; i++)); do
    read -r number <"$dir/xvfb.display" || true
    [[ -n $number ]] && break
    kill -0 "$desktop_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $number ]] || return 1
  desktop_display=":$number"
  wait_for 10 xdpyinfo -display "$desktop_display" >/dev/null 2>&1
}

# desktop_start FM FOLDER DISPLAY DIR MODULE_DIR: FM on FOLDER, on DISPLAY, with the
# session of DIR (desktop_session_files), in a private mount namespace where
# MODULE_DIR stands in for FM's extension folder (root; unshare -Urm otherwise, which
# maps the user to root in a namespace of its own). An empty MODULE_DIR loads what
# is installed. Output in DIR/fm.log; sets desktop_pid. With desktop_a11y=1 the
# toolkit's accessibility is on, the session bus starts the accessibility bus when
# asked, and the session bus's address is written to DIR/bus.address for an
# AT-SPI client.
desktop_a11y=0
desktop_start() {
  local fm=$1 folder=$2 display=$3 dir=$4 module_dir=$5 bind='' unshare=(unshare -m --propagation private) qt=()
  local user='' plugin
  if [[ $fm == dolphin ]]; then
    # Seen as uid 1000 inside, while the files it reads stay root's outside.
    user='unshare --user --map-user=1000 --map-group=1000 '
    qt=(QT_QPA_PLATFORM=xcb)
    if [[ -n $module_dir ]]; then
      qt+=(QT_PLUGIN_PATH="$module_dir")
      # Installed plugins would load beside the build's: they are hidden (an empty
      # file is no plugin) in the mount namespace.
      for plugin in "${desktop_dolphin_plugins[@]/#/qt5/plugins/kf5/}" "${desktop_dolphin_plugins[@]/#/qt6/plugins/kf6/}"; do
        [[ -e $desktop_libdir/$plugin ]] && bind+="mount --bind /dev/null '$desktop_libdir/$plugin' && "
      done
      # So would the system's TarnWick icons (the GNOME package's mark) be drawn in
      # place of the build's: each hicolor folder holding one is replaced by a copy
      # without them.
      local icons
      for icons in /usr/share/icons/hicolor/*/apps; do
        compgen -G "$icons/tarnwick*" >/dev/null || continue
        mkdir -p "$dir/hidden$icons" && cp -a "$icons/." "$dir/hidden$icons/" && rm -f "$dir/hidden$icons"/tarnwick*
        bind+="mount --bind '$dir/hidden$icons' '$icons' && "
      done
    fi
    module_dir=''
  fi
  if [[ -n $module_dir ]]; then
    [[ -d ${desktop_ext_dir[$fm]} ]] || mkdir -p "${desktop_ext_dir[$fm]}" 2>/dev/null ||
      sudo mkdir -p "${desktop_ext_dir[$fm]}"
    bind="mount --bind '$module_dir' '${desktop_ext_dir[$fm]}' && "
  fi
  if [[ $(id -u) -ne 0 ]]; then
    unshare=(unshare -Urm --propagation private)
    # Not root already: Dolphin runs as the user, with nothing hidden.
    [[ $fm == dolphin ]] && { unshare=(); user=''; bind=''; }
  fi
  local a11y=(NO_AT_BRIDGE=1 GTK_A11Y=none) bus_file=''
  if ((desktop_a11y)); then
    a11y=()
    cp /usr/share/dbus-1/services/org.a11y.Bus.service "$dir/dbus-services/"
    bus_file="sh -c 'printf %s \"\$DBUS_SESSION_BUS_ADDRESS\" >\"$dir/bus.address\"; exec \"\$@\"' sh "
  fi
  env -i PATH="$PATH" HOME="$dir/home" DISPLAY="$display" XDG_CONFIG_HOME="$dir/config" \
    XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" \
    GSETTINGS_BACKEND=keyfile GSK_RENDERER=cairo "${a11y[@]}" LANG=C.UTF-8 \
    TW_DESKTOP_RECORD="$dir/record.json" "${qt[@]}" \
    "${unshare[@]}" bash -c "${bind}exec ${user}dbus-run-session --config-file='$dir/session.conf' -- ${bus_file}${desktop_launch[$fm]} '$folder'" \
    >"$dir/fm.log" 2>&1 &
  desktop_pid=$!
}

# desktop_start_shown FM FOLDER DISPLAY DIR MODULE_DIR: desktop_start, then waits up
# to 20 s for the window on FOLDER. Now and then under Xvfb a Qt program fails to
# open the display at start ("Could not load the Qt platform plugin xcb") and ends;
# such a start is tried again, twice at most. Sets desktop_pid; returns 1, the file
# manager's output in DIR/fm.log, when no window showed.
desktop_start_shown() {
  local attempt limit name=${2##*/}
  for attempt in 1 2 3; do
    desktop_start "$@"
    limit=$((SECONDS + 20))
    while ((SECONDS < limit)); do
      DISPLAY=$3 xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1 && return 0
      kill -0 "$desktop_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "Could not load the Qt platform plugin" "$4/fm.log" 2>/dev/null || return 1
    echo "   start $attempt: Qt could not open the display; starting again"
    kill "$desktop_pid" 2>/dev/null
    wait "$desktop_pid" 2>/dev/null
  done
  return 1
}
