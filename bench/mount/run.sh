#!/usr/bin/env bash
# The mounted SFTP drive against sshfs, side by side on one private loopback OpenSSH server.
#
#   sudo bench/mount/run.sh [--size-mib N] [--files N] [--tree-dirs D --tree-files F] [--runs N] [--keep-log] [--no-ctr]
#                           [--vault] [--drives "tm tv fs fc"] [--hold S]
#
# --vault adds "tv": a vault folder on the same drive (made with `tolvenmarkfs vault create`),
# mounted through its vault account; it runs the write, read and small-file benchmarks (its
# uploads happen at close, so "until on the server" is the close) and a second table gives the
# ratios vault / plain drive, with the vault mount's peak memory after its sequential write.
# --drives chooses the drives and their order (tm: tolvenmark, tv: its vault, fs: sshfs,
# fc: sshfs held to aes256-ctr).
#
# Builds nothing: it uses build/release/tools/tolvenmarkfs (scripts/build.sh release) unless
# TM_BENCH_TOOL names another binary. It creates a throwaway local user, starts sshd on a free
# 127.0.0.1 port, stores the account in a private XDG_DATA_HOME and its password in a Secret
# Service (the session's own, else a private one through tests/support/with-keyring.sh), and
# removes all of it at the end, on failure too.
#
# What is measured (wall time around the command, GNU date nanoseconds):
#   write    dd if=/dev/zero bs=1M count=N into a new file on the mount. "dd" is the time until dd
#            exits (the file closed); "on server" goes on until the server's copy has its full size.
#            Page cache dropped before.
#   read     a fresh random file written on the server side; page cache dropped
#            (echo 3 > /proc/sys/vm/drop_caches), then the server reads its file once, so the
#            server's disk is not what is measured (TM_BENCH_DISK_COLD=1 skips that), then a fresh
#            mount and dd of=/dev/null bs=1M. "re-read" reads it again on the same mount.
#   small    1,000 files of 100 bytes made in a new folder on the mount (shell builtins: one open,
#            write, close each, no process per file), each checked with stat ([ -f ]), and all
#            removed by one rm; the time until the server holds all of them is shown too.
#   listing  a tree of D folders with F files each (default 100 x 99 + 100 = 10,000 entries) made on
#            the server side; find -type f | wc -l on a fresh mount (cold), again (warm), then
#            ls -lR; and once more on a second fresh mount ("remount": tolvenmark's metadata cache
#            persists across mounts, sshfs has none). The tolvenmark mount then reads the read
#            benchmark's file once more, and its peak resident memory (VmHWM) after both is printed.
#   first    on a fresh mount: the mount command's time, then head -c 4096 of a 64 MiB file never
#            read before; median of --runs runs (fresh file each run).
# Each drive gets its own server-side files and trees, so neither profits from the other's work.
set -euo pipefail

sizeMiB=1024
smallFiles=1000
treeDirs=100
treeFiles=99
runs=3
keepLog=0
drives="tm fs fc"
hold=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) sizeMiB=$2; shift 2 ;;
    --files) smallFiles=$2; shift 2 ;;
    --tree-dirs) treeDirs=$2; shift 2 ;;
    --tree-files) treeFiles=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep-log) keepLog=1; shift ;;
    --no-ctr) drives=${drives/ fc/}; shift ;;
    --vault) drives="tm tv${drives#tm}"; shift ;;
    --drives) drives=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tool=${TM_BENCH_TOOL:-$repo/build/release/tools/tolvenmarkfs}

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the bench creates a local user, starts sshd and drops the page cache" >&2
  exit 1
fi
for need in sshfs fusermount3 /usr/sbin/sshd secret-tool dbus-send; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "no mount command at $tool: run scripts/build.sh release" >&2; exit 1; }
[ -e /dev/fuse ] || { echo "no /dev/fuse here" >&2; exit 1; }

# A Secret Service is needed for the account's password: without one, run again inside a private one.
hasSecrets() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
if ! hasSecrets; then
  if [ -n "${TM_MOUNTBENCH_INNER:-}" ]; then echo "no Secret Service could be started" >&2; exit 1; fi
  args=(--size-mib "$sizeMiB" --files "$smallFiles" --tree-dirs "$treeDirs" --tree-files "$treeFiles" --runs "$runs")
  [ "$keepLog" = 1 ] && args+=(--keep-log)
  args+=(--drives "$drives" --hold "$hold")
  exec env TM_MOUNTBENCH_INNER=1 TM_BENCH_TOOL="$tool" "$repo/tests/support/with-keyring.sh" bash "$0" "${args[@]}"
fi

state=$(mktemp -d /tmp/tm-mountbench.XXXXXX)
chmod 755 "$state"
user=tmbench$$
home=$state/home
accessGroup=K4ZQX9TM2P.tech.vellacorde.tolvenmark.shared
tmMount=$state/mnt-tolvenmark
tvMount=$state/mnt-vault
fsMount=$state/mnt-sshfs
fcMount=$state/mnt-sshfs-ctr
userMade=0

log() { printf '[%s] %s\n' "$(date -u +%T)" "$*" >&2; }

unmountAll() {
  local m
  for m in "$tmMount" "$tvMount" "$fsMount" "$fcMount"; do
    if grep -q " $m " /proc/mounts 2>/dev/null; then
      timeout 30 fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true
    fi
  done
  # The mount command's server ends at unmount; give it a moment, then make sure.
  if [ -f "$state/tm.pids" ]; then
    local pid
    for pid in $(cat "$state/tm.pids"); do
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill "$pid" 2>/dev/null || true
    done
    : > "$state/tm.pids"
  fi
}

cleanup() {
  local rc=$?
  set +e
  [ -n "${holdPid:-}" ] && kill "$holdPid" 2>/dev/null
  unmountAll
  [ -f "$state/sshd.pid" ] && kill "$(cat "$state/sshd.pid")" 2>/dev/null
  if [ "$userMade" = 1 ]; then
    # sshd's session processes of the user end with the server; userdel refuses while any remain.
    for _ in $(seq 1 50); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
    userdel -r "$user" >/dev/null 2>&1 || userdel -f -r "$user" >/dev/null 2>&1
  fi
  if [ "$keepLog" = 1 ]; then
    cp "$state/sshd.log" "/tmp/tm-mountbench-sshd.$$.log" 2>/dev/null && log "sshd log kept in /tmp/tm-mountbench-sshd.$$.log"
  fi
  rm -rf "$state"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# Drops the page cache, then reloads the few programs the timed commands run, so a timing is the
# drive's and not the disk's loading of head or dd.
dropCaches() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
  head -c 1 /dev/zero > /dev/null; dd if=/dev/zero of=/dev/null bs=1 count=1 status=none
  find /dev/null -type f > /dev/null; timeout 5 true; wc -l < /dev/null > /dev/null; rm -f "$state/none"
}

# --- the server and its account ---------------------------------------------------------------
mkdir -p "$tmMount" "$tvMount" "$fsMount" "$fcMount" "$state/data"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
useradd -m -d "$home" -s /bin/sh "$user"
userMade=1
printf '%s:%s\n' "$user" "$password" | chpasswd

port=$(for p in $(seq 42300 42399); do (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; break; }; done)
ssh-keygen -q -t ed25519 -N '' -f "$state/ssh_host_ed25519_key"
cat > "$state/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $state/ssh_host_ed25519_key
PidFile $state/sshd.pid
AllowUsers $user
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
LogLevel DEBUG1
Subsystem sftp internal-sftp
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -f "$state/sshd_config" -E "$state/sshd.log"
for _ in $(seq 1 100); do [ -f "$state/sshd.pid" ] && break; sleep 0.05; done

export XDG_DATA_HOME=$state/data
container=$XDG_DATA_HOME/K4ZQX9TM2P.tech.vellacorde.tolvenmark
mkdir -p "$container"
chmod 700 "$XDG_DATA_HOME" "$container"
uuid=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
created=$(( $(date +%s) - 978307200 ))
cat > "$container/accounts.json" <<JSON
{
  "accounts" : [
    {
      "authMethod" : "password",
      "createdAt" : $created,
      "displayName" : "Bench Drive",
      "host" : "127.0.0.1",
      "id" : "$uuid",
      "kind" : "sftp",
      "port" : $port,
      "remoteRoot" : "$home",
      "username" : "$user"
    }
  ]
}
JSON
chmod 600 "$container/accounts.json"
printf %s "$password" | secret-tool store --label="Tolvenmark bench password" \
  service "tech.vellacorde.tolvenmark.sftp.password.$uuid" account sftp accessGroup "$accessGroup" synchronizable false

# --- mounting ---------------------------------------------------------------------------------
# Mounts an account (the drive's own, or its vault's) with the mount command.
mountTolvenmark() {
  local account=${1:-$uuid} where=${2:-$tmMount}
  timeout 60 "$tool" mount "tolvenmark://$account" "$where" >"$state/tm-mount.out" 2>&1 || {
    cat "$state/tm-mount.out" >&2; echo "tolvenmarkfs mount failed" >&2; return 1; }
  pgrep -n -f "tolvenmarkfs mount tolvenmark://$account" >> "$state/tm.pids" || true
}
# sshfs with its defaults; "fc" is sshfs held to aes256-ctr (the cipher the earlier libssh2
# transport ended up with), so a cipher's share of a difference can be told from the design's.
mountSshfs() {
  local where=$1 extra=${2:-}
  printf '%s\n' "$password" | timeout 60 sshfs -p "$port" \
    -o password_stdin,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR$extra \
    "$user@127.0.0.1:$home" "$where"
}
unmountOne() {
  local m=$1
  timeout 30 fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m"
  if { [ "$m" = "$tmMount" ] || [ "$m" = "$tvMount" ]; } && [ -s "$state/tm.pids" ]; then
    local pid
    for pid in $(cat "$state/tm.pids"); do
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    done
    : > "$state/tm.pids"
  fi
}
mountDrive() {
  case "$1" in
    tm) mountTolvenmark ;;
    tv) mountTolvenmark "$vaultUUID" "$tvMount" ;;
    fs) mountSshfs "$fsMount" ;;
    fc) mountSshfs "$fcMount" ",Ciphers=aes256-ctr" ;;
  esac
}
mountPoint() { case "$1" in tm) echo "$tmMount" ;; tv) echo "$tvMount" ;; fs) echo "$fsMount" ;; fc) echo "$fcMount" ;; esac; }

# Waits (at most 300 s) until the server's file has the given size; prints nothing.
waitServerSize() {
  local path=$1 size=$2 deadline=$((SECONDS + 300))
  while [ "$(stat -c %s "$path" 2>/dev/null || echo -1)" != "$size" ]; do
    [ $SECONDS -lt $deadline ] || { echo "server copy of $path never reached $size bytes" >&2; return 1; }
    sleep 0.01
  done
}
waitServerCount() {
  local dir=$1 count=$2 deadline=$((SECONDS + 300))
  while [ "$(find "$dir" -maxdepth 1 -type f -size 100c 2>/dev/null | wc -l)" != "$count" ]; do
    [ $SECONDS -lt $deadline ] || { echo "server never held $count files in $dir" >&2; return 1; }
    sleep 0.01
  done
}

# The peak resident memory (MiB) of the tolvenmarkfs process mounted last; "?" when unknown.
peakMiB() {
  local pid; pid=$(tail -1 "$state/tm.pids" 2>/dev/null || true)
  awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/${pid:-none}/status" 2>/dev/null || echo "?"
}

# Results: name -> value, for the table.
declare -A R

mib() { awk -v s="$sizeMiB" -v t="$1" 'BEGIN { if (t > 0) printf "%.1f", s / t; else print "-" }'; }

# --- server-side data -------------------------------------------------------------------------
log "making server-side data in $home (sshd on 127.0.0.1:$port)"
makeTree() {
  local root=$1 d f
  mkdir -p "$root"
  for ((d = 0; d < treeDirs; d++)); do
    mkdir "$root/d$d"
    (cd "$root/d$d" && for ((f = 0; f < treeFiles; f++)); do : > "f$f"; done)
  done
}
head -c $((sizeMiB * 1048576)) /dev/urandom > "$state/random.bin"
for k in $drives; do
  [ "$k" = tv ] && continue
  cp "$state/random.bin" "$home/read-$k.bin"
  makeTree "$home/tree-$k"
  for ((i = 0; i < runs; i++)); do head -c 67108864 /dev/urandom > "$home/first-$k-$i.bin"; done
done
chown -R "$user:" "$home"
vaultUUID=
case " $drives " in
  *" tv "*)
    # The vault as a user makes it; its file to read is written through its own mount.
    log "tv: making the vault and its file to read"
    printf 'bench vault password\nbench vault password\n' | "$tool" vault create "$uuid" Vault > "$state/vault.out"
    vaultUUID=$(sed -n 's/^Vault account: //p' "$state/vault.out")
    [ -n "$vaultUUID" ] || { cat "$state/vault.out" >&2; echo "vault create failed" >&2; exit 1; }
    mountDrive tv
    cp "$state/random.bin" "$tvMount/read-tv.bin"
    unmountOne "$tvMount"
    ;;
esac
rm -f "$state/random.bin"
treeEntries=$( (find "$home/tree-${drives%% *}" -mindepth 1 2>/dev/null || true) | wc -l)

# --hold S: no runs; the set-up stays for S seconds (or until this script is interrupted) for
# profiling by hand: source the printed env.sh for the account's environment and mount commands.
if [ "$hold" -gt 0 ]; then
  {
    printf 'export XDG_DATA_HOME=%q DBUS_SESSION_BUS_ADDRESS=%q\n' "$XDG_DATA_HOME" "${DBUS_SESSION_BUS_ADDRESS:-}"
    printf 'uuid=%q tool=%q home=%q tmMount=%q fsMount=%q fcMount=%q port=%q user=%q\n' "$uuid" "$tool" "$home" "$tmMount" "$fsMount" "$fcMount" "$port" "$user"
    printf 'password=%q\n' "$password"
  } > "$state/env.sh"
  chmod 600 "$state/env.sh"
  log "holding for $hold s: source $state/env.sh"
  sleep "$hold" &
  holdPid=$!
  wait "$holdPid" || true
  exit 0
fi

# --- the runs ---------------------------------------------------------------------------------
benchWrite() {
  local k=$1 m; m=$(mountPoint "$k")
  dropCaches
  mountDrive "$k"
  local t0; t0=$(now)
  timeout 600 dd if=/dev/zero of="$m/write-$k.bin" bs=1M count="$sizeMiB" status=none
  R[$k.write.dd]=$(since "$t0")
  if [ "$k" = tv ]; then
    # The close uploaded the sealed file: it is on the server when dd exits.
    R[$k.write.server]=${R[$k.write.dd]}
    R[$k.write.peak]=$(peakMiB)
    rm -f "$m/write-$k.bin"
  else
    waitServerSize "$home/write-$k.bin" $((sizeMiB * 1048576))
    R[$k.write.server]=$(since "$t0")
  fi
  unmountOne "$m"
  rm -f "$home/write-$k.bin"
}

benchRead() {
  local k=$1 m; m=$(mountPoint "$k")
  dropCaches
  if [ -z "${TM_BENCH_DISK_COLD:-}" ]; then
    if [ "$k" = tv ]; then find "$home/Vault" -type f -size +1M -exec cat {} + > /dev/null; else cat "$home/read-$k.bin" > /dev/null; fi
  fi
  mountDrive "$k"
  local t0; t0=$(now)
  timeout 600 dd if="$m/read-$k.bin" of=/dev/null bs=1M status=none
  R[$k.read]=$(since "$t0")
  t0=$(now)
  timeout 600 dd if="$m/read-$k.bin" of=/dev/null bs=1M status=none
  R[$k.reread]=$(since "$t0")
  unmountOne "$m"
}

benchSmall() {
  local k=$1 m i; m=$(mountPoint "$k")
  local payload; payload=$(printf '%0100d' 0)
  mountDrive "$k"
  mkdir "$m/small-$k"
  local t0; t0=$(now)
  for ((i = 0; i < smallFiles; i++)); do printf %s "$payload" > "$m/small-$k/f$i"; done
  R[$k.create]=$(since "$t0")
  if [ "$k" = tv ]; then
    R[$k.create.server]=${R[$k.create]}  # each close uploaded its file
  else
    waitServerCount "$home/small-$k" "$smallFiles"
    R[$k.create.server]=$(since "$t0")
  fi
  t0=$(now)
  for ((i = 0; i < smallFiles; i++)); do [ -f "$m/small-$k/f$i" ] || { echo "f$i missing on $k" >&2; return 1; }; done
  R[$k.stat]=$(since "$t0")
  local names=()
  for ((i = 0; i < smallFiles; i++)); do names+=("$m/small-$k/f$i"); done
  t0=$(now)
  timeout 600 rm -f -- "${names[@]}"
  R[$k.remove]=$(since "$t0")
  rmdir "$m/small-$k"
  unmountOne "$m"
}

benchListing() {
  local k=$1 m n; m=$(mountPoint "$k")
  local expect=$((treeDirs * treeFiles))
  dropCaches
  mountDrive "$k"
  local t0; t0=$(now)
  n=$(cd "$m/tree-$k" && timeout 600 find . -type f | wc -l)
  R[$k.list.cold]=$(since "$t0")
  [ "$n" = "$expect" ] || { echo "$k cold listing saw $n files, not $expect" >&2; return 1; }
  t0=$(now)
  n=$(cd "$m/tree-$k" && timeout 600 find . -type f | wc -l)
  R[$k.list.warm]=$(since "$t0")
  [ "$n" = "$expect" ] || { echo "$k warm listing saw $n files, not $expect" >&2; return 1; }
  t0=$(now)
  (cd "$m/tree-$k" && timeout 600 ls -lR > /dev/null)
  R[$k.lslR.warm]=$(since "$t0")
  if [ "$k" = tm ]; then
    # The same mount reads the whole file of the read benchmark too: its peak memory after both.
    timeout 600 dd if="$m/read-$k.bin" of=/dev/null bs=1M status=none
    R[$k.list.peak]=$(peakMiB)
  fi
  unmountOne "$m"
  mountDrive "$k"
  t0=$(now)
  n=$(cd "$m/tree-$k" && timeout 600 find . -type f | wc -l)
  R[$k.list.remount]=$(since "$t0")
  [ "$n" = "$expect" ] || { echo "$k listing after remount saw $n files, not $expect" >&2; return 1; }
  unmountOne "$m"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

benchFirst() {
  local k=$1 m i t0 mounts=() heads=(); m=$(mountPoint "$k")
  for ((i = 0; i < runs; i++)); do
    dropCaches
    cat "$home/first-$k-$i.bin" > /dev/null   # the server's disk is not what is measured
    t0=$(now)
    mountDrive "$k"
    mounts+=("$(since "$t0")")
    t0=$(now)
    timeout 60 head -c 4096 "$m/first-$k-$i.bin" > /dev/null
    heads+=("$(since "$t0")")
    unmountOne "$m"
  done
  R[$k.first.mount]=$(printf '%s\n' "${mounts[@]}" | median)
  R[$k.first.head]=$(printf '%s\n' "${heads[@]}" | median)
  R[$k.first.heads]="${heads[*]}"
  R[$k.first.mounts]="${mounts[*]}"
}

for k in $drives; do
  log "$k: sequential write";  benchWrite "$k"
  log "$k: sequential read";   benchRead "$k"
  log "$k: small files";       benchSmall "$k"
  [ "$k" = tv ] && continue
  log "$k: listing";           benchListing "$k"
  log "$k: first 4 KiB";       benchFirst "$k"
done

# --- the table --------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "Tolvenmark mount vs sshfs $(sshfs --version 2>/dev/null | sed -n 's/SSHFS version //p' | head -1) on one loopback OpenSSH server ($(date -u +%F\ %TZ), $(nproc) cores)"
echo "file ${sizeMiB} MiB; ${smallFiles} small files; tree of ${treeEntries} entries; first byte median of ${runs}"
line() { printf '%-40s %11s %11s %10s %11s %10s\n' "$@"; }
line "" "tolvenmark" "sshfs" "tm/sshfs" "sshfs-ctr" "tm/ctr"
val() { if [ -n "${R[fc.$2]:-}" ] || [ "$1" != fc ]; then echo "${R[$1.$2]:--}"; else echo "-"; fi; }
rowRate() {  # MiB/s: the ratios are tolvenmark / sshfs (higher is better)
  local a b c; a=$(mib "$(val tm "$2")"); b=$(mib "$(val fs "$2")"); c=$(mib "$(val fc "$2")")
  line "$1 (MiB/s)" "$a" "$b" "$(ratio "$a" "$b")" "$c" "$(ratio "$a" "$c")"
}
rowTime() {  # seconds: the ratios are tolvenmark / sshfs (lower is better)
  local a b c; a=$(val tm "$2"); b=$(val fs "$2"); c=$(val fc "$2")
  line "$1 (s)" "$a" "$b" "$(ratio "$a" "$b")" "$c" "$(ratio "$a" "$c")"
}
rowRate "seq write, dd until closed" write.dd
rowRate "seq write, until on the server" write.server
rowRate "seq read, fresh mount, cold cache" read
rowRate "seq read again, same mount" reread
rowTime "create ${smallFiles} x 100 B" create
rowTime "create, until all on the server" create.server
rowTime "stat ${smallFiles}" stat
rowTime "remove ${smallFiles} (one rm)" remove
rowTime "find -type f, fresh mount (cold)" list.cold
rowTime "find -type f, again (warm)" list.warm
rowTime "ls -lR, warm" lslR.warm
rowTime "find -type f, after a remount" list.remount
rowTime "mount command until mounted" first.mount
rowTime "head -c 4096 on a fresh mount" first.head
echo "rates: tm/sshfs > 1 is better for tolvenmark; times: tm/sshfs < 1 is better for tolvenmark"
echo "first-byte runs (s): tolvenmark ${R[tm.first.heads]:-}; sshfs ${R[fs.first.heads]:-}; sshfs-ctr ${R[fc.first.heads]:-}"
echo "mount runs (s): tolvenmark ${R[tm.first.mounts]:-}; sshfs ${R[fs.first.mounts]:-}; sshfs-ctr ${R[fc.first.mounts]:-}"
ciphers=$(grep -o "kex: client->server cipher: [^ ]*" "$state/sshd.log" | awk '{ print $4 }' | sort | uniq -c | awk '{ printf "%s x%s ", $2, $1 }')
echo "ciphers negotiated (sessions): ${ciphers:-unknown}"
case " $drives " in
  *" tm "*) echo "tolvenmark mount's peak resident memory after the ${treeEntries}-entry listing and a ${sizeMiB} MiB read: ${R[tm.list.peak]:-?} MiB" ;;
esac

if [ -n "$vaultUUID" ]; then
  echo
  echo "Vault on the same drive vs the plain drive (vault/plain: rates > 1 and times < 1 favour the vault)"
  line "" "vault" "plain" "vault/plain"
  vrowRate() { local a b; a=$(mib "${R[tv.$2]:-0}"); b=$(mib "${R[tm.$2]:-0}"); line "$1 (MiB/s)" "$a" "$b" "$(ratio "$a" "$b")"; }
  vrowTime() { local a b; a=${R[tv.$2]:--}; b=${R[tm.$2]:--}; line "$1 (s)" "$a" "$b" "$(ratio "$a" "$b")"; }
  vrowRate "seq write, dd until closed" write.dd
  vrowRate "seq write, until on the server" write.server
  vrowRate "seq read, fresh mount, cold cache" read
  vrowRate "seq read again, same mount" reread
  vrowTime "create ${smallFiles} x 100 B" create
  vrowTime "create, until all on the server" create.server
  vrowTime "stat ${smallFiles}" stat
  vrowTime "remove ${smallFiles} (one rm)" remove
  echo "vault mount's peak resident memory after the ${sizeMiB} MiB write: ${R[tv.write.peak]:-?} MiB"
fi
