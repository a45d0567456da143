# Sourced by scripts/test and scripts/lib/gate-selftest (from the checkout's top folder): how the tests
# of the builds are run and how each failure fails the run. Every function here collects the status
# of each command it runs and returns it; none relies on errexit, which is off inside a function
# called as `f || ...`. Each failure is printed as "test: FAILED: <build folder>: <test>" when it
# happens and again in the list the caller prints at the end (the file $failures, when set).
#
# The caller sets test_jobs (how many tests or test programs run at once), and may set timings
# (a file: each phase's "<name><TAB><seconds><TAB><status>"), failures, and yield_while: a file that
# exists while tests run, so that a build beside them can yield to them (scripts/lib/yielding-compile).

source scripts/lib/test-programs.sh

# The tests that drive the real agent programs, as a CTest name pattern and as the same suites in a
# GoogleTest filter: the ThreadSanitizer build neither builds nor runs them.
real_agent_tests='^(Modes/)?(RealAgents?|RealAgentPolicy|RealThread|HostDeath|KilledHost|HostCrash|CrashedHost)\.'
real_agent_filter='RealAgent.*:RealAgents.*:*/RealAgentPolicy.*:RealThread.*:HostDeath.*:KilledHost.*:HostCrash.*:CrashedHost.*'
# The tests that start the real agent programs, scripted programs and shells, run once more with
# TMPDIR naming a folder whose path has a space: what they find must not depend on where the
# temporary folder lies (the real-program detection also puts its homes in and out of it).
temp_folder_tests='^(RealAgents?|DetectProvider|SignIn|CheckRequest|ChildEnvironment|ChildHandle|PtySession|DetectShells)\.'

phase() {  # phase <name> <command...>: runs the command and prints how long it took; its status
  local name=$1 begun=$SECONDS rc=0 took
  shift
  "$@" || rc=$?
  took=$((SECONDS - begun))
  if [ "$rc" = 0 ]; then
    echo "test: $name took $took s"
  else
    echo "test: $name took $took s and failed (status $rc)"
  fi
  if [ -n "${timings:-}" ]; then printf '%s\t%s\t%s\n' "$name" "$took" "$rc" >>"$timings"; fi
  return "$rc"
}

failed() {  # failed <build folder> <what failed>
  echo "test: FAILED: $1: $2"
  if [ -n "${failures:-}" ]; then echo "$1: $2" >>"$failures"; fi
}

run_ctest() {  # run_ctest <build folder> <timeout> [ctest arguments...]
  local dir=$1 limit=$2 rc=0 names
  shift 2
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" --timeout "$limit" "$@" || rc=$?
  if [ "$rc" != 0 ]; then
    # "<number>:<name>", one a line, for each test that failed or ran past its time.
    names=$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | paste -sd' ' -)
    failed "$dir" "${names:-ctest ended with status $rc}"
  fi
  return "$rc"
}

run_ctest_in_spaced_temp() {  # run_ctest_in_spaced_temp <build folder>
  local dir=$1 parent rc=0
  parent=$(mktemp -d) || return 1
  mkdir "$parent/temp folder" && TMPDIR="$parent/temp folder" run_ctest "$dir" 300 -R "$temp_folder_tests" || rc=$?
  rm -rf "$parent"
  return "$rc"
}

failed_cases() {  # failed_cases <log>: the cases a test program's output shows failed or unfinished
  awk '{ name = $4; sub(/,$/, "", name) }  # a parameterised case: "Mode/Suite.Case/0, where GetParam() = ..."
       /^\[ RUN      \] / { running[name] = 1 }
       /^\[       OK \] |^\[  SKIPPED \] / { delete running[name] }
       /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { delete running[name]; printf "%s ", name }
       END { for (name in running) printf "%s (did not end) ", name }' "$1"
}

# run_in_a_row <build folder> [arguments for each program...]: runs each test program of the build once
# with all its cases in a row, test_jobs programs at a time (each case ran alone in its own process in
# the plain build; in a row, state left behind by one case can hurt the next). Prints each program's
# time, and the whole output of each that failed.
run_in_a_row() {
  local dir=$1 logs list workdir program name pid rc bad=0 count=0
  shift
  local -A running=() begun=()
  logs=$(realpath "$dir")/in-a-row || return 1  # absolute: each program runs from its own folder
  rm -rf "$logs" && mkdir -p "$logs" || return 1
  list=$(test_programs "$dir") || { failed "$dir" "CTest could not list its tests"; return 1; }
  while IFS=$'\t' read -r workdir program; do
    [ -n "$program" ] || continue
    while [ "${#running[@]}" -ge "$test_jobs" ]; do reap_program || return 1; done
    name=$(basename "$program")
    (cd "$workdir" && exec timeout --kill-after=10 1800 "$program" "$@" >"$logs/$name.log" 2>&1) &
    running[$!]=$name
    begun[$!]=$SECONDS
    count=$((count + 1))
  done <<<"$list"
  while [ "${#running[@]}" -gt 0 ]; do reap_program || return 1; done
  if [ "$count" = 0 ]; then
    failed "$dir" "no test programs found"
    return 1
  fi
  echo "test: $count test programs ran with their cases in a row in $dir"
  return "$bad"
}
reap_program() {  # run_in_a_row's: waits for one of its programs to end and notes how it ended
  local pid="" rc=0 name
  wait -n -p pid "${!running[@]}" || rc=$?
  if [ -z "$pid" ]; then
    failed "$dir" "lost track of the test programs (wait ended with status $rc)"
    return 1
  fi
  name=${running[$pid]}
  unset "running[$pid]"
  echo "test:   $name $((SECONDS - ${begun[$pid]})) s"
  if [ "$rc" != 0 ]; then
    echo "---- $name failed (status $rc) with its cases in a row; its output:"
    cat "$logs/$name.log"
    failed "$dir" "$name: $(failed_cases "$logs/$name.log")(status $rc)"
    bad=1
  fi
  return 0
}

run_wrapped() {  # run_wrapped <build folder> [ctest arguments...]: the tests CTest runs through a wrapper
  local dir=$1 wrapped
  shift
  wrapped=$(wrapped_tests "$dir") || { failed "$dir" "CTest could not list its tests"; return 1; }
  if [ -z "$wrapped" ]; then return 0; fi
  run_ctest "$dir" 600 -R "$wrapped" "$@"
}

# plain_tests <build folder>: every test, each case in its own process, then those that meet the
# temporary folder once more with one whose path has a space.
plain_tests() {
  local dir=$1 rc=0
  phase "ctest" run_ctest "$dir" 300 || rc=1
  phase "ctest with TMPDIR elsewhere" run_ctest_in_spaced_temp "$dir" || rc=1
  return "$rc"
}

# sanitizer_tests <variant> <build folder>: each test program once with all its cases in a row (the
# sanitizer judges every case: a report ends the program and fails the run), and the tests CTest runs
# through a wrapper (the window's, the session bus's) through CTest.
sanitizer_tests() {
  local name=$1 dir=$2 rc=0 filter=() skip=()
  if [ "$name" = tsan ]; then
    filter=(--gtest_filter="-$real_agent_filter")
    skip=(-E "$real_agent_tests")
  fi
  # The sandbox oracle's sweep of generated lines runs its full count in the plain build; here a short
  # one judges the same code instrumented (the shells it runs are not).
  ZEPHALT_ORACLE_LINES=16 phase "$name in a row" run_in_a_row "$dir" "${filter[@]}" || rc=1
  ZEPHALT_ORACLE_LINES=16 phase "$name wrapped tests" run_wrapped "$dir" "${skip[@]}" || rc=1
  return "$rc"
}

await_build() {  # await_build <variant> <build folder> <pid of its build>: fails when the build failed
  local name=$1 dir=$2 rc=0
  wait "$3" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "---- the $name build failed (status $rc); its output without the progress lines:"
    grep -v -E '^\[[0-9]+/[0-9]+\] ' "$dir/build.log" 2>/dev/null | tail -n 400
    failed "$dir" "the $name build (status $rc)"
  fi
  return "$rc"
}

tests_begin() { if [ -n "${yield_while:-}" ]; then : >"$yield_while"; fi; }
tests_end() { if [ -n "${yield_while:-}" ]; then rm -f "$yield_while"; fi; }

# run_gate <build folder> <variant>...: the plain tests, then each sanitizer variant's tests once its
# build has ended. The caller's start_build <variant> starts a variant's build in the background, in
# <build folder>-<variant>, and sets build_pid: the first while the plain tests run, each next one
# while the tests of the one before run (the tests mostly wait on windows, agent programs and shells;
# the builds take the processor time they leave). A plain failure ends the run there.
run_gate() {
  local build=$1 status=0 i built pid
  shift
  local variants=("$@")
  if [ "$#" -gt 0 ]; then start_build "$1"; fi
  tests_begin
  plain_tests "$build" || status=1
  tests_end
  if [ "$status" != 0 ]; then
    echo "test: the plain tests failed; the sanitizer runs are left out"
    return 1
  fi
  for ((i = 0; i < ${#variants[@]}; i++)); do
    pid=$build_pid built=0
    await_build "${variants[i]}" "$build-${variants[i]}" "$pid" || built=1
    if [ $((i + 1)) -lt "${#variants[@]}" ]; then start_build "${variants[i + 1]}"; fi
    if [ "$built" != 0 ]; then
      status=1
    else
      tests_begin
      sanitizer_tests "${variants[i]}" "$build-${variants[i]}" || status=1
      tests_end
    fi
  done
  return "$status"
}
