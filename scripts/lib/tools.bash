# What the demo and the soak share: building the two tools, starting the stand-in
# service and learning its port, and the tail of both programs' logs for a failure.
# Sourced, not run. The caller keeps its scratch folder in $tmp, where the programs'
# stderr goes (sim.err, service.err).

# tools_build BUILD_DIR LOG_NAME: finder-sim and tw-dev-service, dev preset. On failure
# prints the end of the log and returns 1.
tools_build() {
  local build=$1 log=$1/$2 jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  mkdir -p "$build"
  if ! { cmake --preset dev -B "$build" && cmake --build "$build" -j "$jobs" --target finder-sim tw-dev-service; } \
      >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    return 1
  fi
}

# service_start BUILD_DIR ARGS...: tw-dev-service on a free port with ARGS, its output in
# $tmp/service.out and .err. Sets service_pid, and port once the service has said it
# (within 10 s); returns 1 when it did not.
service_start() {
  local build=$1
  shift
  "$build/tools/tw-dev-service" --port 0 "$@" >"$tmp/service.out" 2>"$tmp/service.err" &
  service_pid=$!
  port=''
  for _ in $(seq 200); do
    if [[ $(head -n 1 "$tmp/service.out" 2>/dev/null) =~ \"port\":([0-9]+) ]]; then
      port=${BASH_REMATCH[1]}
      return 0
    fi
    kill -0 "$service_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# logs_tail: the last lines each program wrote to stderr, to stderr.
logs_tail() {
  local log
  for log in sim.err service.err; do
    [[ -n $tmp && -s $tmp/$log ]] && { printf '%s:\n' "$log" >&2; tail -n 5 "$tmp/$log" >&2; }
  done
  return 0
}
