# Sourced by scripts/test and scripts/stress.

# test_programs <build folder>: every test program CTest knows in that build, one a line, as
# "<working folder><TAB><program>", each program once. Reading CTest's own list means a test
# program added later is covered without naming it here. Only the cases CTest found in a test
# program count: a test that CTest runs through a wrapper (a virtual display, its own session bus)
# already runs its program whole, so only programs CTest starts themselves are listed.
test_programs() {
  ctest --test-dir "$1" --show-only=json-v1 |
    jq -r '.tests[] | select(.command != null)
           | select((.command[1] // "") | startswith("--gtest_filter"))
           | [((.properties // []) | map(select(.name == "WORKING_DIRECTORY")) | (.[0].value // ".")), .command[0]]
           | @tsv' |
    sort -u -t $'\t' -k2,2
}
