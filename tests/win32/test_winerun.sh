#!/usr/bin/env bash
# The Wine runner starts a program once more only when Wine ended with a failure before
# the program wrote anything; a program that wrote and then failed keeps its failure
# and is never started again.
#
# Usage: test_winerun.sh WINE_RUN PREFIX PROBE_EXE
set -uo pipefail
wine_run=$1
prefix=$2
probe=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# name | failing runs | how they fail | expected status | expected runs | notice expected
cases=(
    "succeeds at once|0|silent|0|1|no"
    "a silent start-up failure is started once more|1|silent|0|2|yes"
    "two silent failures keep the status|2|silent|3|2|yes"
    "a program that wrote keeps its failure|1|writes|3|1|no"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name failing how want_status want_runs want_notice <<<"$c"
    rm -f "$work/count" "$work/stdout" "$work/stderr"
    (cd "$work" && "$wine_run" --prefix "$prefix" "$probe" count "$failing" "$how" \
        >"$work/stdout" 2>"$work/stderr")
    status=$?
    # The count file has Windows line ends.
    runs=$(tr -dc 0-9 <"$work/count" 2>/dev/null)
    notice=no
    # Only the probe's own silent failure (status 3) counts: Wine's rare start-up failures
    # are started once more as well, and must not change the outcome.
    grep -q "status 3 before .*starting it once more" "$work/stderr" && notice=yes
    if [ "$status" != "$want_status" ] || [ "$runs" != "$want_runs" ] ||
        [ "$notice" != "$want_notice" ]; then
        echo "FAILED: $name: status $status (want $want_status), runs $runs" \
            "(want $want_runs), notice $notice (want $want_notice)"
        echo "--- stdout"; cat "$work/stdout"; echo "--- stderr"; cat "$work/stderr"
        failed=1
    else
        echo "ok: $name"
    fi
done
exit "$failed"
