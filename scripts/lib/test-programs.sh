# Sourced by scripts/test and scripts/stress.

# A jq test of one entry of CTest's test list: a case CTest starts in a test program itself.
gtest_case='((.command // [])[1] // "") | startswith("--gtest_filter")'

# test_programs <build folder>: every test program CTest knows in that build, one a line, as
# "<working folder><TAB><program>", each program once, the program with the most cases first (the
# longest runs start first when several run at once). Reading CTest's own list means a test program
# added later is covered without naming it here. Only the cases CTest found in a test program count:
# a test that CTest runs through a wrapper (a virtual display, its own session bus) already runs its
# program whole, so only programs CTest starts themselves are listed.
test_programs() {
  ctest --test-dir "$1" --show-only=json-v1 |
    jq -r "[.tests[] | select($gtest_case)"'
            | {dir: ((.properties // []) | map(select(.name == "WORKING_DIRECTORY")) | (.[0].value // ".")),
               program: .command[0]}]
           | group_by(.program) | sort_by(-length, .[0].program) | .[] | [.[0].dir, .[0].program] | @tsv'
}

# wrapped_tests <build folder>: the tests of that build that test_programs leaves out (the wrapped
# test programs and the checks that are not test programs), as a CTest name pattern; nothing when
# there are none.
wrapped_tests() {
  ctest --test-dir "$1" --show-only=json-v1 |
    jq -r "[.tests[] | select($gtest_case | not)"'
            | .name | gsub("(?<c>[][.*+?^$(){}|\\\\])"; "\\\(.c)")]
           | if length == 0 then "" else "^(" + join("|") + ")$" end'
}
