# Installing Debian packages for the scripts, quietly, as root or through sudo.
# Sourced, not run; messages are prefixed with the script's name.
#
# Another apt may hold the package lock for a while (a desktop's automatic updates,
# a second script): each apt step waits for it up to apt_lock_wait seconds, then
# gives up saying so, instead of failing at once.

apt_lock_wait=120  # seconds
# What apt says when another apt holds the dpkg frontend lock, the dpkg lock or the
# package lists' lock.
apt_lock_errors='Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock'

# apt_ensure PACKAGE...: installs those of the packages that are not installed;
# returns 1, having said why, when that fails.
apt_ensure() {
  local package missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "${0##*/}: installing ${missing[*]}" >&2
  apt_get update && apt_get install -y --no-install-recommends "${missing[@]}"
}

# apt_get ARGS...: apt-get -qq ARGS, its output dropped; while another apt holds a
# lock it needs, tried again until apt_lock_wait seconds have passed. On failure
# prints apt's errors and returns 1.
apt_get() {
  local sudo='' errors deadline=$((SECONDS + apt_lock_wait)) left said=''
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  errors=$(mktemp)
  while :; do
    left=$((deadline - SECONDS))
    # The option makes apt itself wait for the dpkg lock; the loop covers the locks
    # it does not wait for (the package lists' during an update).
    if $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -qq -o "DPkg::Lock::Timeout=$((left > 0 ? left : 0))" "$@" \
        >/dev/null 2>"$errors"; then
      cat "$errors" >&2  # its warnings, if any
      rm -f "$errors"
      return 0
    fi
    grep -Eq "$apt_lock_errors" "$errors" && ((SECONDS < deadline)) || break
    [[ -n $said ]] || echo "${0##*/}: another apt holds the package lock; waiting for it up to $apt_lock_wait s" >&2
    said=yes
    sleep 2
  done
  cat "$errors" >&2
  if grep -Eq "$apt_lock_errors" "$errors"; then
    echo "${0##*/}: another apt held the package lock for more than $apt_lock_wait s (see above);" \
      "run this again once it is done" >&2
  else
    echo "${0##*/}: apt-get $1 failed (see above)" >&2
  fi
  rm -f "$errors"
  return 1
}
