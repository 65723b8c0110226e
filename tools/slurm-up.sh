#!/usr/bin/env bash
# Starts a single-node Slurm cluster on this machine, with the accounting
# (slurmdbd over MariaDB) that future.batchtools reads through sacct, for
# the tests and for trying the cluster route by hand:
#
#   sudo tools/slurm-up.sh && . build/slurm/env && sinfo
#   ...
#   sudo tools/slurm-down.sh
#
# Everything the daemons write (configuration, state, spool, logs, pid
# files) lives under one directory, build/slurm by default or
# PHYLOPART_SLURM_DIR, but for the MariaDB data and munge's key and socket,
# in a directory of /var/tmp that it names in its file private; the ports
# are free ones chosen at start: nothing of the machine's own Slurm,
# munge or MariaDB is used or changed, and clusters of different
# directories can run side by side. Clients find the cluster through
# SLURM_CONF, which the file env of that directory exports.
#
# Needs root (the daemons run jobs as root and as their own users) and,
# unless the packages are there already, apt-get. Exits with 0 once the
# node is idle, already running included; with 77 when the cluster cannot
# be started here (not root, no packages and no apt-get), its reason on
# the last line of standard error; with 1 when a daemon fails to start,
# after stopping what it started.
set -euo pipefail

tools=$(cd "$(dirname "$0")" && pwd)
dir=${PHYLOPART_SLURM_DIR:-$tools/../build/slurm}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

skip() { echo "slurm-up: $*" >&2; exit 77; }
fail() { echo "slurm-up: $*" >&2; "$tools/slurm-down.sh" >/dev/null 2>&1 || true; exit 1; }

if [ -f "$dir/env" ] && [ -f "$dir/run/slurmctld.pid" ]; then
  # shellcheck disable=SC1091
  . "$dir/env"
  if sinfo --noheader --format=%T 2>/dev/null | grep -qx idle; then
    echo "slurm-up: already running ($dir)"
    exit 0
  fi
  "$tools/slurm-down.sh" >/dev/null 2>&1 || true
fi

[ "$(id -u)" = 0 ] || skip "needs root to start the daemons (run it with sudo)"
packages="slurm-wlm slurmdbd munge mariadb-server"
if ! command -v slurmctld >/dev/null || ! command -v slurmdbd >/dev/null || ! command -v munged >/dev/null ||
   ! command -v mariadbd >/dev/null; then
  command -v apt-get >/dev/null || skip "Slurm is not installed and there is no apt-get to install $packages"
  echo "slurm-up: installing $packages"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $packages; } >"$dir/apt.log" 2>&1 ||
    skip "installing $packages failed (log: $dir/apt.log)"
fi

rm -rf "$dir/etc" "$dir/run" "$dir/log" "$dir/state" "$dir/spool"
mkdir -p "$dir/etc" "$dir/run" "$dir/log" "$dir/state" "$dir/spool"
chmod 755 "$dir"
# munged and MariaDB run as users of their own, who may not reach into the
# checkout (a clone within a directory only root may enter): their files
# live in a directory of their own among the machine's temporary files,
# named in $dir/private and removed by slurm-down.
if [ -s "$dir/private" ]; then rm -rf "$(cat "$dir/private")"; fi
private=$(mktemp -d /var/tmp/phylopart-slurm.XXXXXX)
chmod 755 "$private"
echo "$private" >"$dir/private"
mkdir -p "$private/munge" "$private/mysql"

# Ports that nothing listens on, from the given one up.
taken=$(ss -Hltn | awk '{ n = split($4, a, ":"); print a[n] }')
free_port() {
  local port=$1
  while grep -qx "$port" <<<"$taken"; do port=$((port + 1)); done
  taken+=$'\n'$port
  echo "$port"
}
db_port=$(free_port 13306) dbd_port=$(free_port 16819) ctld_port=$(free_port 16817) slurmd_port=$(free_port 16818)

wait_for() {  # seconds, what, command...
  local tries=$(($1 * 5)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.2
  done
}

# munge, with a key and socket of its own.
socket=$private/munge/munge.socket
chown munge:munge "$private/munge" && chmod 700 "$private/munge"
mungekey --create --keyfile="$private/munge/munge.key" >/dev/null 2>&1 || fail "mungekey could not make a key"
chown munge:munge "$private/munge/munge.key" && chmod 400 "$private/munge/munge.key"
# The clients (root) reach the socket through its directory.
chmod 711 "$private/munge"
runuser -u munge -- munged --socket="$socket" --key-file="$private/munge/munge.key" \
  --pid-file="$private/munge/munged.pid" --log-file="$private/munge/munged.log" --seed-file="$private/munge/munged.seed" ||
  fail "munged did not start (log: $private/munge/munged.log)"
wait_for 10 munge bash -c "munge -S '$socket' -n | unmunge -S '$socket'" || fail "munge does not answer"

# MariaDB on 127.0.0.1 only, for slurmdbd.
chown mysql:mysql "$private/mysql"
mariadb-install-db --no-defaults --user=mysql --datadir="$private/mysql/data" --skip-test-db \
  --auth-root-authentication-method=socket >"$dir/log/mariadb-install.log" 2>&1 ||
  fail "mariadb-install-db failed (log: $dir/log/mariadb-install.log)"
setsid mariadbd --no-defaults --user=mysql --datadir="$private/mysql/data" --bind-address=127.0.0.1 \
  --port="$db_port" --socket="$private/mysql/mysqld.sock" --pid-file="$private/mysql/mariadb.pid" \
  --log-error="$private/mysql/mariadb.log" --innodb-buffer-pool-size=64M </dev/null >/dev/null 2>&1 &
sql() { mariadb --no-defaults --socket="$private/mysql/mysqld.sock" -uroot "$@"; }
wait_for 60 mariadb sql -e 'select 1' || fail "MariaDB did not start (log: $private/mysql/mariadb.log)"
db_pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sql <<EOF || fail "could not make slurmdbd's database"
CREATE DATABASE IF NOT EXISTS slurm_acct_db;
CREATE USER 'slurm'@'127.0.0.1' IDENTIFIED BY '$db_pass';
CREATE USER 'slurm'@'localhost' IDENTIFIED BY '$db_pass';
GRANT ALL ON slurm_acct_db.* TO 'slurm'@'127.0.0.1';
GRANT ALL ON slurm_acct_db.* TO 'slurm'@'localhost';
EOF

host=$(hostname -s)
cluster=phylopart
cat >"$dir/etc/slurmdbd.conf" <<EOF
AuthType=auth/munge
AuthInfo=socket=$socket
DbdHost=localhost
DbdAddr=127.0.0.1
DbdPort=$dbd_port
SlurmUser=root
PidFile=$dir/run/slurmdbd.pid
LogFile=$dir/log/slurmdbd.log
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=$db_port
StorageUser=slurm
StoragePass=$db_pass
StorageLoc=slurm_acct_db
EOF
chmod 600 "$dir/etc/slurmdbd.conf"

# The node as slurmd sees it, with some memory left to the machine.
node=$(slurmd -C | head -n 1)
memory=$(sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' <<<"$node")
node=$(sed "s/RealMemory=[0-9]*/RealMemory=$((memory * 9 / 10))/; s/^NodeName=[^ ]*/NodeName=$host NodeAddr=127.0.0.1/" <<<"$node")
cat >"$dir/etc/slurm.conf" <<EOF
ClusterName=$cluster
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=localhost
AccountingStoragePort=$dbd_port
# The munge socket of the connections to slurmdbd.
AccountingStoragePass=$socket
# Tasks over their memory are killed, from their use sampled each second.
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=2
MinJobAge=60
$node State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
cat >"$dir/env" <<EOF
export SLURM_CONF=$dir/etc/slurm.conf
EOF
export SLURM_CONF=$dir/etc/slurm.conf

slurmdbd || fail "slurmdbd did not start (log: $dir/log/slurmdbd.log)"
wait_for 30 slurmdbd sacctmgr -n list cluster || fail "slurmdbd does not answer (log: $dir/log/slurmdbd.log)"
sacctmgr -i add cluster "$cluster" >/dev/null
sacctmgr -i add account "$cluster" Description=tests Organization=phylopart >/dev/null
sacctmgr -i add user root account="$cluster" >/dev/null
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  sacctmgr -i add user "$SUDO_USER" account="$cluster" >/dev/null
fi

slurmctld || fail "slurmctld did not start (log: $dir/log/slurmctld.log)"
slurmd || fail "slurmd did not start (log: $dir/log/slurmd.log)"
wait_for 60 idle bash -c "sinfo --noheader --format=%T | grep -qx idle" ||
  fail "the node is not idle after a minute (logs: $dir/log)"
echo "slurm-up: node $host idle, cluster $cluster (. $dir/env to reach it)"
