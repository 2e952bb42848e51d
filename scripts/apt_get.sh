# Sourced by the set-up scripts: apt_get runs apt-get (through sudo when not
# root) and waits for another package manager that is at work (unattended
# upgrades, a second apt) instead of failing at once with "Could not get lock".
# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout); the package
# lists' lock that "apt-get update" takes it does not wait for, so a run that
# finds a lock held is tried again until the same time is up.
#   ORVIK_APT_LOCK_WAIT: seconds to wait for the locks (default 900)

apt_lock_wait=${ORVIK_APT_LOCK_WAIT:-900}

apt_get() {
  local sudo="" errors deadline=$((SECONDS + apt_lock_wait)) rc said=false
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  errors=$(mktemp)
  while :; do
    rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" 2>"$errors" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q "Could not get lock" "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$rc"
    fi
    if [ "$said" = false ]; then
      echo "$(grep -m1 "Could not get lock" "$errors" | sed 's/^E: //') - waiting up to ${apt_lock_wait} s for it" >&2
      said=true
    fi
    sleep 2
  done
}
