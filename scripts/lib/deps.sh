# Installs what the build needs: Debian packages (only those missing) and the npm packages tests use.
# Sourced by scripts/run and scripts/test.

kr_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

# kr_install_packages PKG... : apt-get install of the packages that are not installed yet.
kr_install_packages() {
  local missing=() p
  for p in "$@"; do
    [ -n "$p" ] || continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # postfix asks how to configure itself unless told not to; the tests configure their own instance.
  if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  fi
  if ! $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" >/tmp/krinet-apt.log 2>&1; then
    $sudo apt-get update -q >>/tmp/krinet-apt.log 2>&1 || true
    $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" >>/tmp/krinet-apt.log 2>&1 || {
      tail -30 /tmp/krinet-apt.log; return 1; }
  fi
}

# Packages listed one per line in scripts/deps/*.txt ('#' starts a comment).
kr_listed_packages() {
  local root; root=$(kr_root)
  cat "$root"/scripts/deps/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u
}

kr_base_packages="build-essential cmake ninja-build pkg-config libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 tzdata"

kr_install_build_deps() {
  local pkgs
  pkgs=$(kr_listed_packages)
  # A Node.js from another source brings its own npm; Debian's npm package would conflict with it.
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    pkgs=$(printf '%s\n' $pkgs | grep -vx -e nodejs -e npm || true)
  fi
  # shellcheck disable=SC2086
  kr_install_packages $kr_base_packages $pkgs
}

# npm packages listed in scripts/deps/*.npm, installed into tests/node_modules.
kr_install_npm_deps() {
  local root pkgs; root=$(kr_root)
  pkgs=$(cat "$root"/scripts/deps/*.npm 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  [ -n "$pkgs" ] || return 0
  command -v npm >/dev/null 2>&1 || kr_install_packages nodejs npm
  local need=0 p
  for p in $pkgs; do
    [ -d "$root/tests/node_modules/${p%@*}" ] || need=1
  done
  [ $need -eq 1 ] || return 0
  echo "Installing npm packages: $pkgs"
  # shellcheck disable=SC2086
  (cd "$root/tests" && npm install --no-audit --no-fund --silent --prefix "$root/tests" $pkgs >/tmp/krinet-npm.log 2>&1) || {
    tail -20 /tmp/krinet-npm.log; return 1; }
}

kr_jobs() { nproc 2>/dev/null || echo 2; }
