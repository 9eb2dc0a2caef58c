#!/usr/bin/env bash
# The batch workflow through Slurm, for real: starts a single-node Slurm
# cluster on this machine (munge, slurmctld and slurmd, all private to this
# test: own key, socket, ports, state and logs), runs the workflow through
# workflow/profiles/slurm on two small generated volumes, checks that their
# jobs went through Slurm, that both runs segmented with the adaptive outer
# band the shipped settings choose, and that the results equal a local run's
# byte for byte apart from dates and the run records' own times, threads and
# memory; then, with memory enforced, that a segmentation given too little
# memory is killed by Slurm, submitted again with more, and
# ends with the surfaces a run of its own writes; and stops the daemons it
# started.
#
#   workflow_slurm_test.sh BIN_DIR
#
# Slurm keeps no accounting database here (that needs slurmdbd and a SQL
# server), so sacct has nothing to list; the job completion log
# (JobCompType=jobcomp/filetxt) records every finished job instead, and the
# profile's status script asks the controller (scontrol) for a job's state.
# Memory is enforced without control groups: the accounting gatherer reads
# every job's processes each second and kills a job that uses more than it
# asked for (JobAcctGatherParams=OverMemoryKill).
# Needs root (slurmd starts jobs as their users); exit status 77 (skipped)
# otherwise.
set -euo pipefail
source "$(dirname "$0")/workflow_test_lib.sh"
bin="$(realpath "$1")"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: starting slurmd needs root"
  exit 77
fi

work="$(mktemp -d /tmp/strativo_slurm_test.XXXXXX)"
pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_daemons EXIT

# Two ports nothing listens on, for slurmctld and slurmd.
free_ports() {
  python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))'
}

write_slurm_conf() {
  local ctld_port="$1" slurmd_port="$2" host node_line
  host="$(hostname -s)"
  # The node as slurmd itself sees it (cores, memory), under our own name.
  node_line="$(slurmd -C | head -n1 | sed "s/^NodeName=[^ ]*/NodeName=strativo-node NodeHostname=$host NodeAddr=127.0.0.1/")"
  mkdir -p "$work/state" "$work/spool"
  cat > "$work/slurm.conf" <<EOF
ClusterName=strativo-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
# Memory is a consumable resource: jobs ask for it and never get more
# together than the node has.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.log
$node_line State=UNKNOWN
PartitionName=batch Nodes=strativo-node Default=YES MaxTime=INFINITE State=UP
EOF
}

start_cluster() {
  dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 status=none
  chmod 400 "$work/munge.key"
  munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.socket" \
    --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
    > "$work/munged.out" 2>&1 &
  pids+=($!)
  wait_for "munge" test -S "$work/munge.socket"

  read -r ctld_port slurmd_port <<< "$(free_ports)"
  write_slurm_conf "$ctld_port" "$slurmd_port"
  export SLURM_CONF="$work/slurm.conf"
  slurmctld -D -i -f "$SLURM_CONF" > "$work/slurmctld.out" 2>&1 &
  pids+=($!)
  slurmd -D -N strativo-node -f "$SLURM_CONF" > "$work/slurmd.out" 2>&1 &
  pids+=($!)
  wait_for "an idle Slurm node" node_is_idle
}

node_is_idle() {
  [ "$(sinfo --noheader --nodes=strativo-node --format=%t 2>/dev/null)" = "idle" ]
}

# Runs "$@" once a second until it succeeds; fails after a minute.
wait_for() {
  local what="$1" tries=60
  shift
  until "$@"; do
    tries=$((tries - 1))
    if [ "$tries" -eq 0 ]; then
      echo "FAIL: no $what after a minute"
      tail -n 20 "$work"/*.log "$work"/*.out 2>/dev/null || true
      exit 1
    fi
    sleep 1
  done
}

start_cluster
echo "Slurm cluster up: $(sinfo --noheader --format='%P %D %t %c cores %m MB')"

make_volumes "$bin" "$work/volumes" eye1 eye2
write_test_config "$work/config.yaml"

# Both runs write to the same path (the reports name the files they read),
# the local one first, then moved aside.
STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$work/volumes" "$work/results" --configfile "$work/config.yaml" \
  > "$work/local.out" 2>&1 \
  || fail "the local run failed" "$work/local.out"
mv "$work/results" "$work/local"

# The README's Slurm command, from the repository's root.
(cd "$repo" && snakemake --profile workflow/profiles/slurm --configfile "$work/config.yaml" \
  --config input="$work/volumes" results="$work/results" bin="$bin") > "$work/slurm.out" 2>&1 \
  || fail "the run through Slurm failed" "$work/slurm.out"

# Every per-volume job finished in Slurm, each segmentation with the memory
# the volume-info tool asked for (in MiB); the grid and cohort steps ran
# where snakemake ran.
cluster_steps=(segment upgrade report export)
for name in eye1 eye2; do
  mib=$(( ($(mem_mb_of "$work/results" "$name") * 1000000 + 1048575) / 1048576 ))
  grep -q "Name=strativo-segment-$name JobState=COMPLETED .*Tres=cpu=1,mem=${mib}M," "$work/jobcomp.log" \
    || fail "Slurm has no completed segmentation of $name with ${mib}M" "$work/jobcomp.log"
  for step in "${cluster_steps[@]}"; do
    grep -q "Name=strativo-$step-$name JobState=COMPLETED " "$work/jobcomp.log" \
      || fail "Slurm has no completed $step job of $name" "$work/jobcomp.log"
  done
done
[ "$(grep -c 'Name=strativo-' "$work/jobcomp.log")" -eq $((2 * ${#cluster_steps[@]})) ] \
  || fail "Slurm ran other jobs than the steps of the two volumes" "$work/jobcomp.log"

for name in eye1 eye2; do
  segmented_with_band "$work/local" "$name" adaptive
  segmented_with_band "$work/results" "$name" adaptive
done
same_results "$work/local" "$work/results"
echo "passed: $((2 * ${#cluster_steps[@]})) jobs through Slurm, results equal to the local run's"

# ---------------------------------------------------------------- memory enforced
# A volume whose segmentation peaks near 0.3 GB on one core, asked for 80%
# less than the usual-peak model (about 0.2 GB): above what Strativo's own
# check of each graph counts, below what the flow then touches, so Slurm
# kills it; the next attempts ask for 1.5 times as much until it fits.
mkdir -p "$work/tight"
"$bin/strativo_synth" --size 128 64 512 --seed 7 --out "$work/tight/tight.OCT" > /dev/null || fail "cannot generate tight"
{ cat "$work/config.yaml"; printf 'memory_margin_percent: -80\nexports: []\n'; } > "$work/tight.yaml"
(cd "$repo" && snakemake --profile workflow/profiles/slurm --configfile "$work/tight.yaml" \
  --config input="$work/tight" results="$work/tight_results" bin="$bin") > "$work/tight.out" 2>&1 \
  || fail "the run with too little memory for its first attempt failed" "$work/tight.out"
echo "segmentation jobs of tight (jobcomp):"
grep "Name=strativo-segment-tight " "$work/jobcomp.log" | sed -E 's/.*(JobId=[0-9]+).*(JobState=[A-Z_]+).*(Tres=[^ ]*).*/  \1 \2 \3/'
echo "sacct: $(sacct --noheader --name=strativo-segment-tight --format=JobID,State,ReqMem 2>&1 | head -n 3 | tr '\n' ' ')"
# The gatherer kills a job over its memory with SIGKILL: the job ends
# FAILED with signal 9 (OUT_OF_MEMORY is what a control group's
# out-of-memory kill gives), and slurmstepd says why in the job's output.
echo "Slurm's words in the job's output:"
grep -h "memory" "$work"/tight_results/volumes/tight/logs/segment.slurm-*.log | sed 's/^/  /' || true
grep -Eq "Name=strativo-segment-tight JobState=(OUT_OF_MEMORY|FAILED) .* ExitCode=0:9 " "$work/jobcomp.log" \
  || fail "Slurm did not kill the segmentation given too little memory" "$work/jobcomp.log"
grep -qi "exceeded memory limit" "$work"/tight_results/volumes/tight/logs/segment.slurm-*.log \
  || fail "Slurm did not say that the segmentation exceeded its memory" "$work/jobcomp.log"
grep -q "Name=strativo-segment-tight JobState=COMPLETED " "$work/jobcomp.log" \
  || fail "the segmentation was not submitted again until it completed" "$work/jobcomp.log"
row="$(grep '^tight,' "$work/tight_results/volumes.csv")"
[[ "$row" =~ ^tight,ok,,,[^,]*,volumes/tight/report/report.html,,[23],[0-9]+,segmented$ ]] \
  || fail "volumes.csv does not say that tight took more than one attempt: $row" "$work/tight_results/volumes.csv"
STRATIVO_THREADS=1 ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1 "$bin/Strativo" --outer-band adaptive \
  "$work/tight/tight.OCT" "$work/tight_alone.xml" > /dev/null
cmp -s "$work/tight_alone.xml" "$work/tight_results/volumes/tight/segment/tight.xml" \
  || fail "the surfaces of the retried segmentation differ from a run of its own"
echo "passed: killed for its memory, submitted again with more, surfaces equal to a run of its own ($row)"
