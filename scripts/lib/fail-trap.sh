# Sourced first by every script here: strict mode, and a failing step names
# itself (command, line, status) instead of ending the script silently.
set -eEuo pipefail
trap 'nuvra_status=$?; echo "${0##*/}: step \"$BASH_COMMAND\" failed with status $nuvra_status (line $LINENO)" >&2; exit $nuvra_status' ERR
