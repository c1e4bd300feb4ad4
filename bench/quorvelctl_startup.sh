#!/usr/bin/env bash
# Start-to-exit time of quorvelctl for read-only commands, in milliseconds.
# Usage: bench/quorvelctl_startup.sh [path/to/quorvelctl] [runs]
# Runs in a throwaway home with a few stored rules, so the real configuration is never read.
set -euo pipefail
tool=${1:-build/bin/quorvelctl}
runs=${2:-100}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data

"$tool" forward import --name bench --text $'a.example.com http://127.0.0.1:3000\nb.example.com http://127.0.0.1:3001' >/dev/null
"$tool" header add --name X-Bench --value 1 >/dev/null
"$tool" mock add --url-contains /bench --body '{}' >/dev/null

measure() {
    local label=$1; shift
    local samples=()
    "$@" >/dev/null  # warm the page cache
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        samples+=($(( (end - start) / 1000 )))
    done
    # CPU time (user + system) per run, which a busy machine disturbs far less than wall time.
    local cpu
    cpu=$( ( for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done; times ) | tail -1 |
        awk -v runs="$runs" '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.2f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 / runs }')
    printf '%s\n' "${samples[@]}" | sort -n | awk -v label="$label" -v cpu="$cpu" '
        { v[NR] = $1; sum += $1 }
        END {
            printf "%-28s runs=%d median=%.2f ms p95=%.2f ms mean=%.2f ms min=%.2f ms cpu=%s ms/run\n",
                label, NR, v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.95)] / 1000, sum / NR / 1000, v[1] / 1000, cpu
        }'
}

measure "forward list" "$tool" forward list
measure "mock list" "$tool" mock list
measure "schema forward.add" "$tool" schema forward.add
measure "status" "$tool" status
measure "/bin/true (process floor)" /bin/true
