# shellcheck shell=bash disable=SC2034
# Shared settings and helpers of the local test servers (sourced by every script here).
# Everything lives in one state directory; nothing outside it is configured.

KR_TESTENV_DIR=${KR_TESTENV_DIR:-/tmp/krinet-testenv}
TE_DIR=$KR_TESTENV_DIR
TE_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

TE_HOST=127.0.0.1
TE_PORT_PLAIN=25
TE_PORT_SUBMISSION=587
TE_PORT_SMTPS=465
TE_PORT_NTLM=2587
TE_PORT_SINK=2525
TE_DOMAIN=krinet.test
TE_NTLM_DOMAIN=KRINET

TE_PKI=$TE_DIR/pki
TE_PF_CONF=$TE_DIR/postfix
TE_PF_QUEUE=$TE_DIR/spool
TE_PF_DATA=$TE_DIR/postfix-data
TE_PF_LOG=$TE_DIR/postfix.log
TE_MAIL=$TE_DIR/mail
TE_DC_CONF=$TE_DIR/dovecot/dovecot.conf
TE_DC_RUN=$TE_DIR/dovecot/run
TE_DC_LOG=$TE_DIR/dovecot.log
TE_SASL=$TE_PF_CONF/sasl
TE_SINK_PID=$TE_DIR/smtp-sink.pid

# Addresses that have a mailbox; any other local part of the domain is refused with 550.
TE_MAILBOXES="to cc bcc alice bob carol dave tester sender from postmaster user1 user2 user3"

te_log() { echo "testenv: $*" >&2; }
te_die() { echo "testenv: error: $*" >&2; exit 1; }

te_need_root() {
  [ "$(id -u)" -eq 0 ] || te_die "must run as root (binds ports 25, 465 and 587)"
}

# Installs those of the packages (after the log file for apt) that are missing.
te_install_missing() {
  local log=$1 missing=() p
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  te_log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Without this the postfix package asks how to configure the system's own instance.
  if [[ " $* " == *" postfix "* ]]; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  fi
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    apt-get update -q >>"$log" 2>&1 || true
    apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || {
      tail -30 "$log" >&2; te_die "package installation failed"; }
  fi
}

# Writes stdin to the file only when its content changes: Postfix commands run slowly right
# after main.cf has been touched, and an unchanged file must keep its time stamp.
te_put() {
  local tmp="$1.new"
  cat >"$tmp"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv "$tmp" "$1"; fi
}

# Prints the pid of the running smtp-sink of this state dir, if any.
te_sink_pid() {
  local pid
  [ -f "$TE_SINK_PID" ] || return 1
  pid=$(cat "$TE_SINK_PID" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "smtp-sink.*$TE_HOST:$TE_PORT_SINK" || return 1
  echo "$pid"
}

te_dovecot_running() {
  local pid
  [ -f "$TE_DC_RUN/master.pid" ] || return 1
  pid=$(cat "$TE_DC_RUN/master.pid" 2>/dev/null)
  [ -n "$pid" ] && [ -d "/proc/$pid" ]
}

te_postfix_running() {
  [ -f "$TE_PF_CONF/main.cf" ] && postfix -c "$TE_PF_CONF" status >/dev/null 2>&1
}

# Servers of this state dir that its pid files no longer lead to (say, the dir was removed while
# they ran): Postfix masters started with our config dir, our Dovecot, our smtp-sink (run from the
# state dir).
te_orphans() {
  local p cmd known=" "
  known+="$(tr -d ' ' 2>/dev/null <"$TE_PF_QUEUE/pid/master.pid") "
  known+="$(cat "$TE_DC_RUN/master.pid" 2>/dev/null) "
  known+="$(cat "$TE_SINK_PID" 2>/dev/null) "
  for p in /proc/[0-9]*; do
    case "$known" in *" ${p#/proc/} "*) continue ;; esac
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    case "$cmd" in
      */postfix/sbin/master*)
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "MAIL_CONFIG=$TE_PF_CONF" && echo "${p#/proc/}" ;;
      *dovecot\ -c\ "$TE_DC_CONF"*) echo "${p#/proc/}" ;;
      smtp-sink*"$TE_HOST:$TE_PORT_SINK"*)
        [ "$(readlink "$p/cwd" 2>/dev/null)" = "$TE_DIR" ] && echo "${p#/proc/}" ;;
    esac
  done
}

te_kill_orphans() {
  local pids
  pids=$(te_orphans)
  [ -n "$pids" ] || return 0
  te_log "stopping leftover servers of $TE_DIR: $(tr '\n' ' ' <<<"$pids")"
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for _ in $(seq 50); do
    [ -z "$(te_orphans)" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2046
  kill -9 $(te_orphans) 2>/dev/null || true
}
