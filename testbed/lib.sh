# shellcheck shell=bash
# Shell helpers of the test-bed start and stop scripts (sourced, not run).
#
# A server runs in the foreground under testbed/supervise, in a session and
# process group of its own whose id is the supervisor's pid. The supervisor
# waits on the server, so the server is reaped even though nobody waits on the
# supervisor once the starting script has exited.

tb_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

tb_die() {
  echo "testbed: $*" >&2
  exit 1
}

# A random port of 127.0.0.1 below the kernel's ephemeral range, where no
# outgoing connection will take it.
tb_random_port() {
  echo $((20000 + (RANDOM * 32768 + RANDOM) % 12000))
}

# Local ports of every TCP and UDP socket of this host, one a line. Read from
# /proc rather than probed, so that no other test's server sees a stray
# connection.
tb_used_ports() {
  cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null |
    awk '$2 ~ /:/ { split($2, a, ":"); print a[2] }' |
    while read -r hex; do echo $((16#$hex)); done | sort -u
}

# Prints COUNT distinct random ports that no socket uses now. One taken in
# the meantime shows up as a failed start, which the caller retries.
tb_pick_ports() { # count
  local count=$1 picked=() port used
  used=" $(tb_used_ports | tr '\n' ' ') "
  while [ ${#picked[@]} -lt "$count" ]; do
    port=$(tb_random_port)
    [[ " ${picked[*]} " == *" $port "* ]] && continue
    [[ $used == *" $port "* ]] && continue
    picked+=("$port")
  done
  echo "${picked[@]}"
}

# True while a process of group PGID is alive; zombies count as gone, since
# an orphan whose parent never waits stays one for good.
tb_group_alive() { # pgid
  local stat rest state pgrp f
  for f in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$f" || continue
    rest=${stat##*) }
    read -r state _ pgrp _ <<<"$rest"
    [ "$pgrp" = "$1" ] && [ "$state" != Z ] && [ "$state" != X ] && return 0
  done
  return 1
}

tb_wait_group_gone() { # pgid seconds
  local tries=$(($2 * 10))
  while tb_group_alive "$1"; do
    tries=$((tries - 1))
    [ $tries -le 0 ] && return 1
    sleep 0.1
  done
}

# Starts COMMAND under the supervisor with its output appended to LOG, and
# waits until the supervisor has written its pid to DIR/supervisor.pid.
tb_launch() { # dir log command...
  local dir=$1 log=$2 tries=50
  shift 2
  rm -f "$dir/supervisor.pid"
  setsid "$tb_here/supervise" "$dir" "$@" </dev/null >>"$log" 2>&1 &
  while [ ! -s "$dir/supervisor.pid" ]; do
    tries=$((tries - 1))
    [ $tries -le 0 ] && tb_die "the supervisor of $dir did not start"
    sleep 0.1
  done
}

tb_supervisor_running() { # dir
  local pid
  pid=$(cat "$1/supervisor.pid" 2>/dev/null) || return 1
  tb_group_alive "$pid"
}

# Ends the server started in DIR: SIGTERM through the supervisor, then SIGKILL
# to the whole group if it lingers, and waits until every process is gone.
tb_stop() { # dir seconds
  local dir=$1 grace=$2 pid cmdline
  pid=$(cat "$dir/supervisor.pid" 2>/dev/null) || return 0
  [[ $pid =~ ^[0-9]+$ ]] || tb_die "bad pid file $dir/supervisor.pid"
  # A pid from an old run may belong to someone else by now.
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || cmdline=""
  if [ -n "$cmdline" ] && [[ $cmdline != *"$dir"* ]]; then
    rm -f "$dir/supervisor.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  if ! tb_wait_group_gone "$pid" "$grace"; then
    echo "testbed: $dir did not end on SIGTERM, killing it" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    tb_wait_group_gone "$pid" 5 || tb_die "processes of group $pid outlive SIGKILL"
  fi
  rm -f "$dir/supervisor.pid"
}

tb_random_secret() {
  od -An -N8 -tx1 /dev/urandom | tr -d ' \n'
}

# Escapes a value for the replacement side of a sed s||| command.
tb_sed_escape() {
  printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'
}
