#!/usr/bin/env bash
# The bash completions, sourced from the source tree, completing against the built programs.
# Usage: completion_test.sh SOURCE_DIR BIN_DIR
set -u
source_dir=$1
export PATH="$2:$PATH"
for program in dm-switch dm-armsim dm-topology; do source "$source_dir/completions/$program"; done
failures=0

# complete FUNCTION WORD...: the completions of the last word.
complete_words() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

# expect FUNCTION "WORDS" "MUST HAVE" "MUST NOT HAVE"
expect() {
  local got
  read -ra words <<<"$2"
  [[ $2 == *" " ]] && words+=("")
  got=" $(complete_words "$1" "${words[@]}")"
  for word in $3; do
    [[ $got == *" $word "* ]] || { echo "FAIL: '$2' lacks $word: $got"; failures=$((failures + 1)); }
  done
  for word in $4; do
    [[ $got != *" $word "* ]] || { echo "FAIL: '$2' offers $word: $got"; failures=$((failures + 1)); }
  done
}

expect _dm_switch "dm-switch " "plan switch status revert unlock --help" ""
expect _dm_switch "dm-switch sw" "switch" "status plan"
expect _dm_switch "dm-switch switch --" "--input --vnet --dry-run --force --state-dir --cloud --verbose" ""
expect _dm_switch "dm-switch status --" "--input --state-dir" "--force --dry-run"
expect _dm_switch "dm-switch plan --" "--force" "--dry-run"
expect _dm_switch "dm-switch plan --cloud Azure" "AzureCloud AzureChinaCloud AzureUSGovernment" ""
expect _dm_armsim "dm-armsim --" "--topology --port-file --lro-delay-ms --version --help" ""
expect _dm_topology "dm-topology " "fetch diff --help --version" ""

((failures == 0)) && echo "completions: all cases pass"
exit $((failures > 0))
