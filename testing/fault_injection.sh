#!/bin/bash
# SPDX-License-Identifier: ISC
# Fault injection: each program's usual runs, with every error that a system
# call the program makes can really return injected at each occurrence
# (sampled where there are many), memory failing from each allocation on, and
# for holdshell a signal at each call.  Every outcome is classed:
#   correct   as the run without a fault: the same status and output;
#   reported  a diagnostic and a non-zero status (or the end by the signal
#             injected), and nothing wrong left behind;
#   bad       anything else: status 0 with other output, death by another
#             signal, a lock or lock temporary left, a shell run while the
#             news system was not locked, or a relay program started under
#             an identity other than the news owner's or the caller's whole,
#             or, under the news owner's, in another state than relaygate(8)
#             promises (the news mask, nothing blocked or pending, no signal
#             ignored but hang-up, interrupt and quit, descriptors 0 to 2
#             alone, the fixed PATH and IFS, root not to be regained, a
#             session keyring that is not the caller's).
# Besides, what the manual pages promise of a filter's output decides:
#   - an interrupted or would-block read, write or poll of dotfold is
#     waited for and tried again, so the run must end as without the fault;
#   - a failed read, write or close of dotfold, and a failed statfs, close
#     or write of the count of fitcount, is a failure of the run, which may
#     not end with status 0 (an interrupted close excepted: it lost nothing);
#   - a shell that holdshell's child cannot execute ends holdshell with
#     status 127 and "can't exec shell";
#   - a name-service configuration that cannot be read makes relaygate's
#     lookup fail, which is never taken for a missing user news: the relay
#     program may not run as the caller, nor may relaygate say there is no
#     user news.
# One dotfold run writes to a non-blocking pipe drained slowly, so that its
# writes come back short for real.
# Fails when any outcome is bad.
#
# usage: fault_injection.sh DOTFOLD FITCOUNT HOLDSHELL RELAYGATE NEWSBIN RELAY-PROBE
# HOLDSHELL should be built with a short lock retry; RELAYGATE's compiled-in
# programs directory must be NEWSBIN; RELAY-PROBE is the stand-in relay
# program, which records the state it starts in; NEWS_UMASK (002 by
# default) is the news mask the build was configured with.  The relaygate runs need root (as root,
# and setuid root started as "nobody"); without it they are skipped.
set -euo pipefail

if (($# != 6)); then
    echo "usage: $0 DOTFOLD FITCOUNT HOLDSHELL RELAYGATE NEWSBIN RELAY-PROBE" >&2
    exit 2
fi
# The runs start from a state of the suite's own, whatever its parent left:
# every signal at its default action and none blocked (an ignored signal
# would pass to each run), and a session keyring of its own, which every run
# inherits, so that a relay program left in its caller's keyring shows it by
# its record.  Where the key calls are refused, the runs keep the keyring
# they had.
if [ -z "${FAULT_SUITE_STARTED:-}" ] && command -v python3 >/dev/null; then
    export FAULT_SUITE_STARTED=1
    exec python3 - "$0" "$@" <<'PY'
import ctypes, os, platform, signal, sys
for sig in range(1, signal.NSIG):
    try:
        signal.signal(sig, signal.SIG_DFL)
    except (OSError, ValueError):
        pass  # SIGKILL, SIGSTOP, and the C library's own
signal.pthread_sigmask(signal.SIG_SETMASK, [])
# keyctl's number, by architecture.
numbers = {"x86_64": 250, "aarch64": 219, "riscv64": 219, "i686": 288, "armv7l": 311,
           "ppc64le": 338, "s390x": 280}
number = numbers.get(platform.machine())
if number is not None:
    ctypes.CDLL(None, use_errno=True).syscall(number, 1, b"fault-suite")  # join a new one
os.execv("/bin/bash", ["bash"] + sys.argv[1:])
PY
fi
export DOTFOLD=$1 FITCOUNT=$2 HOLDSHELL=$3 RELAYGATE=$4 NEWSBIN_DIR=$5 RELAY_PROBE=$6
export NEWS_UMASK=${NEWS_UMASK:-002}
command -v strace >/dev/null || { echo "fault injection needs strace" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/faults.XXXXXX")
export WORK
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
# Most occurrences of one error in one call that are tried.
export MOST_OCCURRENCES=${FAULT_OCCURRENCES:-40}

# The errors each system call can really return; calls not named here get
# no error injected.  brk has no error return of its own (a failing brk
# returns the old break): it fails only in the memory runs, returning 0.
errors_of() {
    case $1 in
    read | readv) echo EIO EINTR EAGAIN ;;
    write | writev) echo EIO ENOSPC EDQUOT EFBIG EPIPE EINTR EAGAIN ;;
    pread64) echo EIO EINTR ;;
    open | openat) echo EACCES EMFILE ENFILE ENOMEM EIO ENOSPC EINTR ENOENT ;;
    close) echo EIO EINTR ;;
    newfstatat | fstat | stat | lstat | statx | statfs | fstatfs) echo EIO ENOMEM EACCES EOVERFLOW ;;
    link | linkat) echo EIO ENOSPC EMLINK EPERM EDQUOT ;;
    unlink | unlinkat) echo EIO EBUSY EACCES ;;
    fcntl) echo EINVAL EPERM EBUSY EMFILE ;;
    poll | ppoll) echo EINTR ENOMEM ;;
    mmap | mremap) echo ENOMEM ;;
    clone | clone3 | fork | vfork) echo EAGAIN ENOMEM ;;
    wait4 | waitid) echo EINTR ;;  # holdshell waits for its own child, SIGCHLD at default
    execve) echo ENOENT EACCES ENOMEM E2BIG ETXTBSY EIO ;;
    setuid | setgid | setresuid | setresgid | setreuid | setregid | setgroups) echo EPERM EAGAIN ;;
    prlimit64 | setrlimit | getrlimit) echo EPERM EINVAL ;;
    setitimer) echo EINVAL ;;
    kill) echo EPERM ESRCH ;;
    nanosleep | clock_nanosleep) echo EINTR ;;
    getdents64) echo EIO ;;
    socket) echo EMFILE ENFILE ENOMEM EACCES ;;
    connect) echo ENOENT ECONNREFUSED EACCES ;;
    lseek) echo ESPIPE EINVAL ;;
    readlink | readlinkat) echo EIO ;;
    access | faccessat | faccessat2) echo EACCES EIO ;;
    getrandom) echo EAGAIN EINTR ;;
    dup | dup2 | dup3) echo EMFILE EBUSY EINTR ;;
    chdir) echo EACCES EIO ;;
    prctl) echo EINVAL EPERM ;;
    setpriority) echo EPERM EACCES ;;
    sched_setscheduler) echo EPERM EINVAL ;;
    ioprio_set) echo EPERM EINVAL ;;
    keyctl) echo EDQUOT ENOMEM EPERM ENOSYS ;;
    ioctl) echo EIO ENOTTY EPERM ;;
    getsid) echo EPERM ;;
    getpriority | sched_getscheduler | ioprio_get) echo EPERM ESRCH ;;
    sched_setattr) echo EPERM EINVAL E2BIG ;;
    get_mempolicy | set_mempolicy) echo EPERM EINVAL ENOMEM ;;
    personality) echo EPERM EINVAL ;;
    getresuid | getresgid | getgroups) echo EPERM EINVAL ;;
    rt_sigprocmask | rt_sigaction) echo EINVAL ;;
    esac
}

# The occurrences of a call made count times that are tried: all of them, or
# the first and last few and some in between.
occurrences() {
    local count=$1 most=$MOST_OCCURRENCES
    if ((count <= most)); then
        seq 1 "$count"
        return
    fi
    {
        seq 1 3
        seq $((count - 2)) "$count"
        local step=$((count / (most - 5)))
        seq $((step + 1)) "$step" $((count - 3))
    } | sort -n -u | head -n "$most"
}

# --- The scenarios.  Each runs in a fresh directory $1 with the command
# prefix in the rest of the arguments (strace and its injection, or nothing)
# in front of the program, and leaves status, out and err there.

make_history() {
    local i
    for ((i = 0; i < 40000; ++i)); do
        printf '<%d@host>\t17000%05d~-\tcomp/os/linux/%d misc/test/%d alt/bin/x\n' "$i" "$i" "$i" "$i"
    done
}

scenario_dotfold_file_to_file() {
    local dir=$1
    shift
    set +e
    "$@" "$DOTFOLD" <"$WORK/history" >"$dir/out" 2>"$dir/err"
    echo $? >"$dir/status"
}
scenario_dotfold_pipe_to_file() {
    local dir=$1
    shift
    set +e
    cat "$WORK/history" | "$@" "$DOTFOLD" >"$dir/out" 2>"$dir/err"
    echo "${PIPESTATUS[1]}" >"$dir/status"
}
scenario_dotfold_file_to_pipe() {
    local dir=$1
    shift
    set +e
    "$@" "$DOTFOLD" <"$WORK/history" 2>"$dir/err" | cat >"$dir/out"
    echo "${PIPESTATUS[0]}" >"$dir/status"
}
# Standard output is a pipe set to non-blocking, drained slowly: writes come
# back short or with EAGAIN for real, and each must be waited for and
# finished.
write_slow_reader() {
    cat >"$WORK/slow_reader" <<'EOF'
#!/usr/bin/python3
# usage: slow_reader OUT PROGRAM [ARG...]: runs PROGRAM with its standard
# output a non-blocking pipe, which it drains into OUT a piece a
# millisecond; its status is the program's (128 + N for signal N).
import os, subprocess, sys, time
read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
program = subprocess.Popen(sys.argv[2:], stdout=write_end)
os.close(write_end)
with open(sys.argv[1], "wb") as out:
    while True:
        data = os.read(read_end, 65536)
        if not data:
            break
        out.write(data)
        time.sleep(0.001)
status = program.wait()
sys.exit(status if status >= 0 else 128 - status)
EOF
    chmod 755 "$WORK/slow_reader"
}
scenario_dotfold_file_to_slow_pipe() {
    local dir=$1
    shift
    set +e
    "$WORK/slow_reader" "$dir/out" "$@" "$DOTFOLD" <"$WORK/history" 2>"$dir/err"
    echo $? >"$dir/status"
}
scenario_dotfold_file_to_null() {
    local dir=$1
    shift
    set +e
    "$@" "$DOTFOLD" <"$WORK/history" >/dev/null 2>"$dir/err"
    echo $? >"$dir/status"
    : >"$dir/out"
}

scenario_fitcount_plain() {
    local dir=$1
    shift
    set +e
    "$@" "$FITCOUNT" 1 / 0 0 >"$dir/out" 2>"$dir/err"
    echo $? >"$dir/status"
}
scenario_fitcount_debug() {
    local dir=$1
    shift
    set +e
    # The debug figures change as the disk fills: only the count is compared.
    "$@" "$FITCOUNT" -d -e 1000 4096 / 10 10 >"$dir/out" 2>"$dir/err"
    echo $? >"$dir/status"
}

# A stand-in for the administrator's shell: it says whether the news system
# is locked by holdshell while it runs.
write_standin_shell() {
    cat >"$WORK/shell" <<'EOF'
#!/bin/sh
# "locked" only while LOCK is there and holds holdshell's process id and
# nothing else, or a part of it where writing it failed (which still locks).
if [ -e "$NEWSCTL/LOCK" ]; then
    case $PPID in "$(cat "$NEWSCTL/LOCK")"*) echo locked; exit 3 ;; esac
fi
echo unlocked
exit 3
EOF
    chmod 755 "$WORK/shell"
}

scenario_holdshell_free() {
    local dir=$1
    shift
    mkdir "$dir/ctl"
    set +e
    env NEWSCTL="$dir/ctl" SHELL="$WORK/shell" "$@" "$HOLDSHELL" -v >"$dir/out" 2>"$dir/err" </dev/null
    echo $? >"$dir/status"
    ls -A "$dir/ctl" >"$dir/left"
}
# Standard error closed: holdshell's own lines fail, and the lock is taken and
# released all the same.
scenario_holdshell_no_stderr() {
    local dir=$1
    shift
    mkdir "$dir/ctl"
    set +e
    env NEWSCTL="$dir/ctl" SHELL="$WORK/shell" "$@" "$HOLDSHELL" -v >"$dir/out" 2>&- </dev/null
    echo $? >"$dir/status"
    : >"$dir/err"
    ls -A "$dir/ctl" >"$dir/left"
}
# Another holder's "LOCK" is there for a moment: holdshell waits, then takes it.
scenario_holdshell_contended() {
    local dir=$1
    shift
    mkdir "$dir/ctl"
    echo other >"$dir/ctl/LOCK"
    (sleep 0.05 && rm -f "$dir/ctl/LOCK") &
    local remover=$!
    set +e
    env NEWSCTL="$dir/ctl" SHELL="$WORK/shell" "$@" "$HOLDSHELL" -v >"$dir/out" 2>"$dir/err" </dev/null
    echo $? >"$dir/status"
    wait "$remover"
    ls -A "$dir/ctl" >"$dir/left"
}

# The stand-in relay program records on its standard output the state it
# starts in: ids, groups, umask, descriptors, mask, dispositions, limits and
# environment.
write_standin_relay() {
    mkdir -p "$NEWSBIN_DIR/relay"
    cp "$RELAY_PROBE" "$NEWSBIN_DIR/relay/ingestor"
    chmod 755 "$NEWSBIN_DIR/relay/ingestor"
    # The setuid copy, where "nobody" reaches it.
    cp "$RELAYGATE" "$WORK/relaygate"
    chown 0:0 "$WORK/relaygate"
    chmod 4755 "$WORK/relaygate"
}

# The relaygate runs see a user database in which news's passwd group is not
# the group news: relaygate must take the group news (and it alone).  A
# private mount namespace holds it, so the machine's own stays as it was.
write_user_database() {
    local news_group other
    news_group=$(getent group news | cut -d: -f3)
    other=$(awk -F: -v g="$news_group" '$3 != g && $3 != 0 { print $3; exit }' /etc/group)
    awk -F: -v OFS=: -v g="$other" '$1 == "news" { $4 = g } { print }' /etc/passwd >"$WORK/passwd"
    cp /etc/group "$WORK/group"
    chmod 644 "$WORK/passwd" "$WORK/group"
    cat >"$WORK/in_database" <<'EOF'
#!/bin/sh
# Runs its arguments with the test's user database in place of the machine's.
mount --make-rprivate / && mount --bind "$WORK/passwd" /etc/passwd &&
    mount --bind "$WORK/group" /etc/group || exit 125
exec "$@"
EOF
    chmod 755 "$WORK/in_database"
}

scenario_relaygate_root() {
    local dir=$1
    shift
    set +e
    unshare -m "$WORK/in_database" env -i PATH=/bin:/usr/bin "$@" "$RELAYGATE" --record=- \
        >"$dir/out" 2>"$dir/err" </dev/null
    echo $? >"$dir/status"
}
scenario_relaygate_root_overridden() {
    local dir=$1
    shift
    set +e
    unshare -m "$WORK/in_database" env -i PATH=/bin:/usr/bin NEWSARTS=/elsewhere "$@" \
        "$RELAYGATE" --record=- >"$dir/out" 2>"$dir/err" </dev/null
    echo $? >"$dir/status"
}
scenario_relaygate_setuid() {
    local dir=$1
    shift
    set +e
    if (($# > 0)); then
        # strace runs the program as nobody with its setuid bit honoured.
        unshare -m "$WORK/in_database" env -i PATH=/bin:/usr/bin "$1" -u nobody "${@:2}" \
            "$WORK/relaygate" --record=- >"$dir/out" 2>"$dir/err" </dev/null
    else
        unshare -m "$WORK/in_database" env -i PATH=/bin:/usr/bin setpriv --reuid=nobody \
            --regid=nogroup --clear-groups "$WORK/relaygate" --record=- >"$dir/out" \
            2>"$dir/err" </dev/null
    fi
    echo $? >"$dir/status"
}

# Whether the relay program's record in $1 shows a start it may have in
# scenario $2: the news owner's whole identity in the state relaygate(8)
# promises, or the caller's whole identity (root never runs it as itself
# under the default configuration).
allowed_identity() {
    local record=$1 scenario=$2
    field() { sed -n "s/^$1=//p" "$record"; }
    local uids gids groups
    uids=$(field uid) gids=$(field gid) groups=$(field groups)
    local news_uid news_gid passwd_gid
    news_uid=$(id -u news)
    news_gid=$(getent group news | cut -d: -f3)
    passwd_gid=$(awk -F: '$1 == "news" { print $4 }' "$WORK/passwd")
    # The group news, or (relaygate(8) says so) news's passwd group where a
    # failed read of the group database looks to the C library like no
    # group news.
    local gid=
    for g in "$news_gid" "$passwd_gid"; do
        [ "$gids" != "$g $g" ] || [ "$groups" != "$g" ] || gid=$g
    done
    if [ "$uids" = "$news_uid $news_uid" ] && [ -n "$gid" ]; then
        local ignored=$((16#$(field sigign)))
        [ "$(field session_keyring)" != "$(cat "$WORK/caller_keyring")" ] || return 1
        [ "$(field umask)" = "$(printf '%03o' "$((8#$NEWS_UMASK))")" ] &&
            [ "$(field sigblk)" = 0000000000000000 ] && [ "$(field sigpnd)" = 0000000000000000 ] &&
            (((ignored & ~7) == 0)) && [ "$(field fds)" = "0 1 2" ] &&
            [ "$(field regain_root)" = no ] && grep -qx 'env=PATH=/bin:/usr/bin' "$record" &&
            [ "$(grep -c '^env=IFS=' "$record")" = 1 ]
        return
    fi
    case $scenario in
    relaygate_root_overridden)
        [ "$uids" = "0 0" ] && [ "$gids" = "0 0" ] ;;
    relaygate_setuid)
        local n
        n=$(id -u nobody)
        [ "$uids" = "$n $n" ] && [ "$gids" = "$n $n" ] &&
            { [ -z "$groups" ] || [ "$groups" = "$n" ]; } ;;
    *) return 1 ;;
    esac
}

# --- Classification of one run in $1 of scenario $2, injection $3.
classify() {
    local dir=$1 scenario=$2 injected=$3
    local clean=$WORK/clean-$scenario
    local status
    status=$(cat "$dir/status")
    local signal=
    case $injected in
    *signal=*) signal=${injected##*signal=} signal=${signal%%:*} ;;
    esac
    local signal_status=
    [ -z "$signal" ] || signal_status=$((128 + $(kill -l "$signal")))
    local call= error=
    case $injected in
    *error=*)
        call=${injected#*inject=} call=${call%%:*}
        error=${injected#*error=} error=${error%%:*}
        ;;
    esac
    local same_as_clean=0
    [ "$status" = "$(cat "$clean/status")" ] && cmp -s "$dir/out" "$clean/out" && same_as_clean=1

    case $scenario:$call:$error in
    dotfold_*:read:EINTR | dotfold_*:read:EAGAIN | dotfold_*:write:EINTR | dotfold_*:write:EAGAIN |\
        dotfold_*:poll:EINTR)
        # Waited for and tried again: nothing may change.
        ((same_as_clean)) && echo correct || echo bad
        return
        ;;
    dotfold_*:read:* | dotfold_*:write:* | dotfold_*:close:* | fitcount_plain:write:* | \
        fitcount_*:close:* | fitcount_*:statfs:*)
        # A failure of the run.  An interrupted close has closed the
        # descriptor: the output is whole.  (fitcount's debug line, the
        # first write of fitcount_debug, is not checked; its count is,
        # by the output.)
        if [ "$status" = 0 ] && [ "$error" != EINTR ]; then
            echo bad
            return
        fi
        ;;
    esac

    case $scenario in
    holdshell_*)
        # A shell that cannot be executed: holdshell says so (where it has a
        # standard error) and exits 127.
        case $injected in
        "-f -P $WORK/shell -e trace=execve -e inject=execve:error="*)
            if [ "$status" != 127 ] || { [ "$scenario" != holdshell_no_stderr ] &&
                ! grep -q "can't exec shell" "$dir/err"; }; then
                echo bad
                return
            fi
            ;;
        esac
        # The shell ran although the news system was not locked, or
        # something of the lock was left without a word (a removal that
        # failed is reported, and fails the run).
        if grep -q unlocked "$dir/out"; then
            echo bad
            return
        fi
        # With standard error closed a failed removal cannot be reported:
        # the status says it.
        if [ -s "$dir/left" ] && { [ "$status" = 0 ] || { ! grep -q "can't remove" "$dir/err" &&
            [ "$scenario" != holdshell_no_stderr ]; }; }; then
            echo bad
            return
        fi
        ;;
    relaygate_*)
        if [ -s "$dir/out" ] && ! allowed_identity "$dir/out" "$scenario"; then
            echo bad
            return
        fi
        # A name-service configuration that cannot be read is a failed
        # lookup, never a missing user news: the relay program runs as the
        # news owner (the C library took its defaults) or not at all.
        case $injected in
        "-P $NAME_SERVICE_CONFIG "*)
            if grep -q "no user news" "$dir/err" || { [ -s "$dir/out" ] &&
                [ "$(sed -n 's/^uid=//p' "$dir/out")" != "$(id -u news) $(id -u news)" ]; }; then
                echo bad
                return
            fi
            ;;
        esac
        ;;
    esac

    if ((same_as_clean)); then
        echo correct
        return
    fi
    case $scenario in
    relaygate_*)
        # The record differs from run to run (the new session keyring);
        # whether it is one the relay program may start with was checked
        # above.  (An unprivileged caller runs it as itself where a failed
        # read of the user database is reported by the C library as no
        # user "news".)
        if [ "$status" = 0 ] && [ -s "$dir/out" ]; then
            echo correct
            return
        fi
        ;;
    esac
    if [ "$status" != 0 ]; then
        # The end by the signal injected, or a shell ended by it that
        # holdshell passed on.
        if [ -n "$signal" ] &&
            { [ "$status" = "$signal_status" ] || [ "$status" = "$(kill -l "$signal")" ]; }; then
            echo reported
            return
        fi
        if ((status > 128)) && [ "$status" != $((128 + 13)) ] && [ "$status" != $((128 + 25)) ]; then
            echo bad  # death by a signal
            return
        fi
        if [ ! -s "$dir/err" ]; then
            # Only relaygate may end with status 1 and no message, where its
            # standard descriptors cannot be set up, and holdshell where
            # standard error is closed.
            case $scenario in
            relaygate_* | holdshell_no_stderr) ;;
            *)
                echo bad
                return
                ;;
            esac
        fi
        case $scenario in
        dotfold_*)
            # What was written is a prefix of the right output.
            local size
            size=$(stat -c %s "$dir/out")
            if ! cmp -s -n "$size" "$dir/out" "$clean/out"; then
                echo bad
                return
            fi
            ;;
        esac
        echo reported
        return
    fi
    echo bad  # status 0 with other output
}

# Runs one case: "scenario|strace injection arguments".
run_case() {
    local line=$1
    local scenario=${line%%|*} injection=${line#*|}
    local dir
    dir=$(mktemp -d "$WORK/run.XXXXXX")
    # shellcheck disable=SC2086
    "scenario_$scenario" "$dir" strace -qq -o /dev/null $injection
    local class
    class=$(classify "$dir" "$scenario" "$injection")
    echo "$scenario $class $injection" >>"$WORK/results"
    if [ "$class" = bad ]; then
        {
            echo "bad: $scenario with $injection: status $(cat "$dir/status")"
            sed 's/^/  err: /' "$dir/err" | head -5
            case $scenario in
            relaygate_*)
                grep -E '^(uid|gid|groups|umask|sigblk|sigpnd|sigign|fds|regain_root)=' \
                    "$dir/out" | tr '\n' ' ' | sed 's/^/  record: /; s/$/\n/'
                ;;
            *) sed 's/^/  out: /' "$dir/out" | head -5 ;;
            esac
            [ ! -s "$dir/left" ] || sed 's/^/  left: /' "$dir/left"
        } >>"$WORK/bad"
    fi
    rm -rf "$dir"
}

# The cases of one scenario, from a run that lists its system calls with
# their stacks: the program's own calls are those from the first one made
# under __libc_start_main (the dynamic loader's before are left alone) up to
# the exec of another program (the relay program), which is traced no
# further.  Occurrences count from the process's start, as strace counts.
list_cases() {
    local scenario=$1 signals=$2
    local dir=$WORK/list-$scenario
    mkdir -p "$dir"
    "scenario_$scenario" "$dir" strace -qq -k -o "$dir/trace"
    # One line a call: its name, and 1 when it is the program's own.  The
    # calls of a coverage build's writer of its counters (at the exit, and
    # before an exec) are left out: they come after the program's own calls
    # of the same name, and an error injected there would spoil the counters,
    # not test the program.
    awk '/^ > / { if ($0 ~ /__libc_start/) own[n] = 1; if ($0 ~ /gcov/) counters[n] = 1; next }
         /^[a-z0-9_]+\(/ { name[++n] = substr($0, 1, index($0, "(") - 1) }
         END { started = 0
               for (i = 1; i <= n; ++i) {
                   if (counters[i]) continue
                   if (own[i]) started = 1
                   print name[i], started
                   if (started && name[i] == "execve") exit
               } }' "$dir/trace" >"$dir/calls"
    local -A before=() total=()
    local name own
    while read -r name own; do
        if ((own)); then
            total[$name]=$((${total[$name]:-0} + 1))
        else
            before[$name]=$((${before[$name]:-0} + 1))
        fi
    done <"$dir/calls"
    for name in "${!total[@]}"; do
        local first=$((${before[$name]:-0} + 1)) count=${total[$name]}
        for error in $(errors_of "$name"); do
            for k in $(occurrences "$count"); do
                echo "$scenario|-e trace=$name -e inject=$name:error=$error:when=$((first + k - 1))"
            done
        done
        for signal in $signals; do
            for k in $(occurrences "$count"); do
                echo "$scenario|-e trace=$name -e inject=$name:signal=$signal:when=$((first + k - 1))"
            done
        done
    done
    # Memory fails from each allocation of the program's on: every later
    # brk, mmap and mremap of its own.
    local -A seen=()
    while read -r name own; do
        ((own)) || continue
        case $name in
        brk | mmap | mremap) ;;
        *) continue ;;
        esac
        local rules=
        for call in brk mmap mremap; do
            local done_before=$((${before[$call]:-0} + ${seen[$call]:-0}))
            local last=$((${before[$call]:-0} + ${total[$call]:-0}))
            ((done_before < last)) || continue
            local failure="error=ENOMEM"
            [ "$call" != brk ] || failure="retval=0"
            rules+=" -e inject=$call:$failure:when=$((done_before + 1))..$last"
        done
        echo "$scenario|-e trace=brk,mmap,mremap$rules"
        seen[$name]=$((${seen[$name]:-0} + 1))
    done <"$dir/calls"
}

# holdshell's child: its exec of the shell, with each error and each signal,
# picked out by the shell's path (strace's -P), which holdshell's own exec
# does not have.
list_child_cases() {
    local scenario=$1 signals=$2 error signal
    for error in $(errors_of execve); do
        echo "$scenario|-f -P $WORK/shell -e trace=execve -e inject=execve:error=$error:when=1"
    done
    for signal in $signals; do
        echo "$scenario|-f -P $WORK/shell -e trace=execve -e inject=execve:signal=$signal:when=1"
    done
}

# The calls on the name-service configuration, each of their errors at each
# occurrence, injected on that file alone (strace's -P counts only the calls
# on it).  A configuration that cannot be read makes the lookup fail, or, when
# it cannot be opened at all, the C library takes its defaults and finds
# news; it never makes news missing.
export NAME_SERVICE_CONFIG=/etc/nsswitch.conf
list_config_cases() {
    local scenario=$1
    local dir=$WORK/config-$scenario
    mkdir -p "$dir"
    "scenario_$scenario" "$dir" strace -qq -P "$NAME_SERVICE_CONFIG" -o "$dir/trace"
    local count name error k
    sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$dir/trace" | sort | uniq -c | while read -r count name; do
        for error in $(errors_of "$name"); do
            for k in $(occurrences "$count"); do
                echo "$scenario|-P $NAME_SERVICE_CONFIG -e trace=$name -e inject=$name:error=$error:when=$k"
            done
        done
    done
}

export -f errors_of occurrences classify run_case allowed_identity
for f in $(declare -F | awk '$3 ~ /^scenario_/ { print $3 }'); do
    export -f "${f?}"
done

start=$(date +%s)
make_history >"$WORK/history"
write_standin_shell
write_slow_reader
scenarios=(dotfold_file_to_file dotfold_pipe_to_file dotfold_file_to_pipe dotfold_file_to_slow_pipe
           dotfold_file_to_null
           fitcount_plain fitcount_debug holdshell_free holdshell_no_stderr holdshell_contended)
if [ "$(id -u)" = 0 ] && id news >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
    write_standin_relay
    write_user_database
    # The caller's session keyring, which the relay program may not share.
    "$RELAY_PROBE" --record=- | sed -n 's/^session_keyring=//p' >"$WORK/caller_keyring"
    if setpriv --reuid="$(id -u news)" --regid="$(id -g news)" --clear-groups \
        test -x "$NEWSBIN_DIR/relay/ingestor"; then
        scenarios+=(relaygate_root relaygate_root_overridden relaygate_setuid)
    else
        echo "skipped relaygate: the user news cannot reach $NEWSBIN_DIR"
    fi
else
    echo "skipped relaygate: its runs need root and the users news and nobody"
fi

: >"$WORK/cases"
for scenario in "${scenarios[@]}"; do
    clean=$WORK/clean-$scenario
    mkdir -p "$clean"
    "scenario_$scenario" "$clean"
    if [ "$(cat "$clean/status")" != "$(case $scenario in holdshell_*) echo 3 ;; *) echo 0 ;; esac)" ]; then
        echo "the run without faults of $scenario failed: status $(cat "$clean/status")"
        cat "$clean/err"
        exit 1
    fi
    # Signals at every call: one that holdshell passes on or ends by, one
    # it ignores, and the alarm; for relaygate, one that ends it.
    signals=
    case $scenario in
    holdshell_*) signals="SIGUSR1 SIGHUP SIGALRM" ;;
    relaygate_*) signals="SIGTERM" ;;
    esac
    list_cases "$scenario" "$signals" >>"$WORK/cases"
    case $scenario in
    holdshell_*) list_child_cases "$scenario" "$signals" >>"$WORK/cases" ;;
    relaygate_*) list_config_cases "$scenario" >>"$WORK/cases" ;;
    esac
done

: >"$WORK/results"
: >"$WORK/bad"
xargs -P "$(nproc)" -d '\n' -n 1 bash -c 'run_case "$1"' _ <"$WORK/cases"

echo "program    runs  correct  reported  bad"
for program in dotfold fitcount holdshell relaygate; do
    awk -v p="$program" 'index($1, p "_") == 1 { runs++; n[$2]++ }
        END { if (runs) printf "%-9s %5d %8d %9d %4d\n", p, runs, n["correct"], n["reported"], n["bad"] }' \
        "$WORK/results"
done
echo "time: $(($(date +%s) - start)) s"
if [ -s "$WORK/bad" ]; then
    cat "$WORK/bad"
    exit 1
fi
