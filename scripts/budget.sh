# Time budgets for the stages of a test run, sourced by scripts/test and
# scripts/fuzz. A stage runs against a deadline (seconds since the epoch); a
# step still running at the deadline is stopped, and the step is "cut".
# A cut is not a finding: it fails nothing by itself. A test that failed
# before the cut (a sanitizer report makes its test fail) still fails the run.

# budget_now: seconds since the epoch.
budget_now() { date +%s; }

# budget_left <deadline>: seconds until the deadline, at least 0.
budget_left() {
  local left=$(($1 - $(budget_now)))
  if [ "$left" -lt 0 ]; then left=0; fi
  echo "$left"
}

# budget_run <deadline> <log> <command...>: runs the command until the
# deadline, its output shown and kept in <log>. Returns 0 when it succeeded,
# 1 when it failed (or a test it ran failed before a cut), 124 when the
# deadline cut it and no test had failed by then. The cut sends TERM to the
# command's process group, KILL a minute later; `budget_signal=KILL` kills at
# once, for ctest: its tests then die with it, before it could report one of
# them as failed, so every failure in the log happened before the cut.
budget_run() {
  local deadline=$1 log=$2 rc=0
  shift 2
  local left
  left=$(budget_left "$deadline")
  if [ "$left" -le 0 ]; then
    : > "$log"
    return 124
  fi
  timeout --signal="${budget_signal:-TERM}" --kill-after=60 "$left" "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
  # 124: timeout's TERM; 137: KILL (timeout kills itself with the group).
  # Either counts as a cut only once the deadline has come.
  if { [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; } && [ "$(budget_left "$deadline")" -le 1 ]; then
    # ctest prints a test's verdict as it ends: "Test #5: cypher ...***Failed".
    if grep -qE 'Test +#[0-9]+: .*\*\*\*' "$log"; then return 1; fi
    return 124
  fi
  [ "$rc" -eq 0 ] || return 1
}
