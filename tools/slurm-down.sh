#!/usr/bin/env bash
# Stops the cluster that tools/slurm-up.sh started in the same directory
# (build/slurm, or PHYLOPART_SLURM_DIR): its jobs first, then each daemon
# by its pid, in the reverse order of their start. Does nothing when
# nothing runs; exits with 1 if a daemon outlives a kill.
set -uo pipefail

tools=$(cd "$(dirname "$0")" && pwd)
dir=${PHYLOPART_SLURM_DIR:-$tools/../build/slurm}
[ -d "$dir" ] || exit 0
dir=$(cd "$dir" && pwd)
export SLURM_CONF=$dir/etc/slurm.conf

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { [ -s "$1" ] && tr -dc '0-9' <"$1"; }

# slurmd leaves the jobs' own processes running when it stops.
if alive "$(pid_of "$dir/run/slurmctld.pid")"; then
  scancel --full --quiet --user=root 2>/dev/null
  for _ in $(seq 50); do
    [ -z "$(squeue --noheader --format=%i 2>/dev/null)" ] && break
    sleep 0.2
  done
fi

status=0
stop() {  # name, pid file
  local pid
  pid=$(pid_of "$2") || true
  if alive "$pid"; then
    kill "$pid"
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      kill -9 "$pid"
      sleep 0.5
    fi
    if alive "$pid"; then
      echo "slurm-down: $1 (pid $pid) does not stop" >&2
      status=1
    else
      echo "slurm-down: stopped $1"
    fi
  fi
  rm -f "$2"
}
stop slurmd "$dir/run/slurmd.pid"
stop slurmctld "$dir/run/slurmctld.pid"
stop slurmdbd "$dir/run/slurmdbd.pid"
private=$(cat "$dir/private" 2>/dev/null || true)
if [ -n "$private" ]; then
  stop mariadb "$private/mysql/mariadb.pid"
  stop munged "$private/munge/munged.pid"
fi

# A job launched as the daemons stopped may outlive them: its processes
# are known by the configuration their environment names.
for proc in /proc/[0-9]*; do
  environ=$( { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null) || continue
  if grep -qx "SLURM_CONF=$SLURM_CONF" <<<"$environ" && grep -q '^SLURM_JOB_ID=' <<<"$environ"; then
    kill -9 "${proc#/proc/}" 2>/dev/null && echo "slurm-down: killed process ${proc#/proc/} of a job"
  fi
done
if [ $status = 0 ] && [ -n "$private" ]; then
  rm -rf "$private" "$dir/private"
fi
exit $status
