#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private ssh server for the tests that spread work over ssh logins: it
# listens on the loopback address only, on ports of its own, with a host key
# and a user key made for it, takes that key and nothing else (no passwords,
# no keyboard-interactive) and lets in only the user who started it.
#
#   .ci/sshd.sh start DIR   make DIR (it must not exist), start the server and
#                           print "TARNCONV_TEST_SSHD=DIR" for the caller to export
#   .ci/sshd.sh stop DIR    end the server by its process id and remove DIR
#
# DIR/ssh_config is a client configuration that reaches the server under any
# host name: ssh -F DIR/ssh_config anyname COMMAND. The server listens on two
# ports, each giving its sessions a path of its own that holds none of this
# machine's tarnconv programs: DIR/bin, then the system's commands (DIR/system,
# links to those of /usr/local/bin, /usr/bin and /bin), on port DIR/port;
# DIR/bin2, then the same, on port DIR/port2. DIR/bin and DIR/bin2 start empty:
# a test puts there what its hosts are to find. Sessions get an empty home of
# their own, DIR/home, so that the user's shell startup files do not run at
# each login (on a development machine they may start language version
# managers: half a second a login, hundreds of logins a test). A client may set TREE_*
# (SetEnv), so that a test can tell its logins apart. Status 77 (and the reason
# on standard error) when no server can be started here.
set -euo pipefail

skip() { printf 'sshd.sh: %s\n' "$*" >&2; exit 77; }

start() {
  local dir=$1 sshd user port port2 _
  sshd=$(command -v sshd || true)
  [ -n "$sshd" ] || { [ -x /usr/sbin/sshd ] && sshd=/usr/sbin/sshd; } || skip "no sshd (Debian's openssh-server)"
  command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || skip "no ssh client"
  user=$(id -un)
  mkdir -m 700 "$dir"
  dir=$(cd "$dir" && pwd -P)
  mkdir "$dir/bin" "$dir/bin2" "$dir/home"
  link_system_commands "$dir/system"
  ssh-keygen -q -t ed25519 -N '' -C "host key for the test sshd" -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C "user key for the test sshd" -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  # Running as root, sshd wants its privilege separation folder.
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd && chmod 755 /run/sshd; fi
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000)) port2=$((20000 + RANDOM % 40000))
    [ "$port" != "$port2" ] || continue
    write_server_config "$dir" "$port" "$port2" "$user"
    "$sshd" -D -e -f "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/log" &
    echo $! >"$dir/pid"
    if wait_for_listening "$dir" "$!"; then
      echo "$port" >"$dir/port"
      echo "$port2" >"$dir/port2"
      write_client_config "$dir" "$port" "$user"
      ssh -F "$dir/ssh_config" test-sshd true 2>>"$dir/log" ||
        { stop "$dir" keep; skip "a login to the test sshd failed: $(tail -n 3 "$dir/log")"; }
      printf 'TARNCONV_TEST_SSHD=%s\n' "$dir"
      return 0
    fi
    kill "$(cat "$dir/pid")" 2>/dev/null || true
  done
  skip "the test sshd did not start: $(tail -n 3 "$dir/log")"
}

# The commands a login finds: the system's, but none of tarnconv's, so that a
# test decides which tarnconv its hosts run, or that they have none.
link_system_commands() {
  local into=$1 folder command
  local -A seen=([tarnconv]=1 [tarnconv-tree]=1 [trn2pbm]=1)
  local -a commands=()
  mkdir "$into"
  for folder in /usr/local/bin /usr/bin /bin; do
    for command in "$folder"/*; do
      [ -e "$command" ] && [ -z "${seen[${command##*/}]:-}" ] || continue
      seen[${command##*/}]=1
      commands+=("$command")
    done
  done
  ln -s -t "$into" "${commands[@]}"
}

write_server_config() {
  local dir=$1 port=$2 port2=$3 user=$4
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
ListenAddress 127.0.0.1:$port2
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AcceptEnv TREE_*
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
MaxStartups 100
MaxSessions 100
LogLevel VERBOSE
Match LocalPort $port
  SetEnv PATH=$dir/bin:$dir/system HOME=$dir/home
Match LocalPort $port2
  SetEnv PATH=$dir/bin2:$dir/system HOME=$dir/home
EOF
}

write_client_config() {
  local dir=$1 port=$2 user=$3
  cat >"$dir/ssh_config" <<EOF
Host *
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  PasswordAuthentication no
  LogLevel ERROR
EOF
  printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  printf '[127.0.0.1]:%s %s\n' "$(cat "$dir/port2")" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$dir/known_hosts"
}

# True once the server listens; false when it ended first or took too long.
wait_for_listening() {
  local dir=$1 pid=$2 _
  for _ in $(seq 50); do
    grep -q 'Server listening' "$dir/log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stop() {
  local dir=$1
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  [ "${2:-}" = keep ] || rm -rf "$dir"
}

case ${1:-} in
  start) [ $# = 2 ] || { echo "usage: $0 start DIR" >&2; exit 2; }; start "$2" ;;
  stop) [ $# = 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }; stop "$2" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
