# Shared by scripts/test and scripts/demo: each long step says what it does and how long it usually takes, and
# no step stays silent for long.

# step TEXT USUALLY: announces a step with the time of day, what it does and how long it usually takes.
step() {
  printf '\n==> %s %s (usually %s)\n' "$(date +%H:%M:%S)" "$1" "$2"
}

# watched COMMAND...: runs COMMAND showing its output as it comes; after 15 s without a line it says that the step
# is still at work, so a long link or a long test never looks like a hang. Fails as COMMAND fails.
watched() {
  local started=$SECONDS
  "$@" 2>&1 | while :; do
    if IFS= read -r -t 15 line; then
      printf '%s\n' "$line"
    elif [ $? -gt 128 ]; then
      printf '%s    ... still at work (%d s into this step)\n' "$line" $((SECONDS - started))
    else
      if [ -n "$line" ]; then printf '%s\n' "$line"; fi
      break
    fi
  done
}

# build_jobs: how many jobs the builds and the test runs use: $JOBS when it is set (a shared machine asks for fewer,
# e.g. JOBS=4 scripts/test), else one a core.
build_jobs() {
  local jobs=${JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "JOBS must be a whole number above 0, not '$jobs'" >&2
    return 2
  fi
  echo "$jobs"
}
