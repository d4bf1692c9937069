#!/usr/bin/env bash
# Runs the README's Slurm recipe as written on a one-node cluster of its own: munged, slurmctld and
# slurmd on 127.0.0.1 with their state, sockets and logs in a scratch folder, started here and
# stopped here (exactly those processes, on every way out). The job array averages its shares of
# the sample passes into .exr partials, the dependent job merges them; the merge must be byte for
# byte one run over every pass.
# Usage: slurm_test.sh <tarvolux> <source dir> <markdown file>
# Exit status 77 (skipped) when not run as root: slurmd starts every job as its user.
set -uo pipefail
tool="$1" source="$2"
. "$source/tests/farm/recipes.sh"
doc="$(farm_doc "$3")"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a Slurm cluster of its own needs root (slurmd starts jobs as their user); CI runs the suite as root"
  exit 77
fi
for program in munged munge slurmctld slurmd sbatch sinfo; do
  if ! command -v "$program" >/dev/null; then
    echo "FAIL: $program is needed: scripts/setup.sh installs the packages slurm-wlm and munge" >&2
    exit 1
  fi
done

scratch="$(mktemp -d)"
chmod 0755 "$scratch"
cluster="$scratch/cluster"
daemons=()  # in the order they stop: slurmd, slurmctld, munged
stop_cluster() {
  local pid
  # Jobs that still run (a recipe that timed out) end with the cluster.
  if [ "${#daemons[@]}" -ge 3 ]; then timeout 5 scancel --quiet --user=root 2>/dev/null; fi
  for pid in "${daemons[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap stop_cluster EXIT
trap 'exit 1' INT TERM HUP

show_logs() {
  local log
  for log in "$cluster"/*.log "$@"; do
    [ -f "$log" ] || continue
    echo "---- $log" >&2
    tail -n 40 "$log" >&2
  done
}

# Two ports nothing listens on.
ports="$(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')" || { echo "FAIL: no free port on 127.0.0.1" >&2; exit 1; }
read -r controller_port node_port <<<"$ports"

# munged with a key of its own, its socket in a folder every user can pass through.
mkdir -m 0755 "$cluster"
mkdir -m 0711 "$cluster/munge"
mkdir -m 0700 "$cluster/state" "$cluster/spool"
head -c 1024 /dev/urandom >"$cluster/munge/munge.key"
chmod 0400 "$cluster/munge/munge.key"
munged --foreground --key-file="$cluster/munge/munge.key" --socket="$cluster/munge/socket" \
  --pid-file="$cluster/munge/munged.pid" --seed-file="$cluster/munge/seed" >"$cluster/munged.log" 2>&1 &
daemons=("$!")

host="$(hostname -s)"
export SLURM_CONF="$cluster/slurm.conf"
# No systemd, no cgroups, no accounting. A job whose dependency can never be met is cancelled
# (Slurm 22.05 reads kill_invalid_depend only here, not under SchedulerParameters), and the
# scheduler looks every second, so that sbatch --wait returns in seconds.
cat >"$SLURM_CONF" <<CONF
ClusterName=tarvolux
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$cluster/munge/socket
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MinJobAge=2
DependencyParameters=kill_invalid_depend
SchedulerParameters=sched_interval=1,sched_min_interval=0,batch_sched_delay=0,bf_interval=1
NodeName=farm NodeAddr=127.0.0.1 NodeHostname=$host CPUs=2 State=UNKNOWN
PartitionName=farm Nodes=farm Default=YES MaxTime=INFINITE State=UP
CONF
for _ in $(seq 50); do [ -S "$cluster/munge/socket" ] && break; sleep 0.1; done
slurmctld -D -f "$SLURM_CONF" >"$cluster/slurmctld.out" 2>&1 &
daemons=("$!" "${daemons[@]}")
slurmd -D -f "$SLURM_CONF" -N farm >"$cluster/slurmd.out" 2>&1 &
daemons=("$!" "${daemons[@]}")

state=""
for _ in $(seq 150); do
  state="$(sinfo -h -n farm -o %T 2>/dev/null)"
  [ "$state" = idle ] && break
  sleep 0.2
done
if [ "$state" != idle ]; then
  echo "FAIL: the cluster's node did not come up (state: ${state:-none})" >&2
  show_logs
  exit 1
fi

# The recipe: its job script under the name its block gives, then the commands that submit it.
work="$scratch/work"
mkdir -p "$work"
cd "$work" || exit 1
export PATH="$(dirname "$tool"):$PATH"
script_name="$(recipe_attribute "$doc" slurm-share file)"
if [ -z "$script_name" ]; then
  recipe "$doc" slurm-share >/dev/null || exit 1
  echo "FAIL: the block slurm-share names no file= to write it to" >&2
  exit 1
fi
recipe "$doc" slurm-share >"$script_name" || exit 1
submit="$(recipe "$doc" slurm-submit)" || exit 1
sample_passes "$source" renders
# sbatch --wait exits 0 also for a job cancelled because its dependency failed: the outputs tell.
if ! timeout 120 bash -e -c "$submit"; then
  echo "FAIL: the recipe slurm-submit failed" >&2
  show_logs partial/*.log
  exit 1
fi
if ! same_as_one_run avg.png slurm "$source"; then
  show_logs partial/*.log
  exit 1
fi
