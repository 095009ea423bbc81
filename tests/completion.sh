#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion for ser, loaded the way bash-completion loads it on
# demand and run in a real bash against a device directory made here with
# fake entries (plain files and links), never the machine's own /dev.
#
# Usage: completion.sh COMPLETION-FILE
# Exits 77 (skipped) when bash-completion is not installed.
set -euo pipefail

file=${1:?usage: completion.sh COMPLETION-FILE}
main=
for d in /usr/share /usr/local/share; do
    if [ -f "$d/bash-completion/bash_completion" ]; then
        main=$d/bash-completion/bash_completion
        break
    fi
done
if [ -z "$main" ]; then
    echo "skipped: bash-completion is not installed (apt-get install bash-completion)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The loader finds a command's completion by the command's name.
mkdir -p "$tmp/user/completions"
cp "$file" "$tmp/user/completions/ser"

dev=$tmp/dev
mkdir -p "$dev/serial/by-id" "$dev/serial/by-path"
# Serial devices of each kind, created out of order; and entries that are
# not serial devices, which only path completion offers.
touch "$dev"/{ttyAMA0,ttyS1,ttyS0,ttyACM0,ttyUSB1,ttyUSB0,tty0,tty,null,sda}
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
ln -s ../../ttyACM0 "$dev/serial/by-id/usb-Arduino_Uno_7543-if00"
ln -s ../../ttyUSB0 "$dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
# Path completion works in the current directory.
mkdir -p "$tmp/cwd/boards"
touch "$tmp/cwd/notes"

# The order of names to expect does not depend on the caller's locale.
export LC_ALL=C BASH_COMPLETION_USER_DIR=$tmp/user SER_COMPLETION_DEVDIR=$dev
cd "$tmp/cwd"

bash --norc --noprofile -s "$main" "$dev" <<'SCRIPT'
set -u
main=$1 dev=$2
# shellcheck disable=SC1090
source "$main"
__load_completion ser
spec=$(complete -p ser 2>/dev/null) || { echo "FAIL: loading the completion defined none for ser"; exit 1; }
# Without nosort bash would sort the devices by name, by-id links among them.
[[ $spec == *"-o nosort"*"-F _ser"* ]] || { echo "FAIL: ser completes with: $spec"; exit 1; }

failed=0
# check NAME EXPECTED WORD...: complete the last WORD of the command line
# "WORD..." (as bash splits it) and compare the offers, in order, with the
# lines of EXPECTED.
check()
{
    local name=$1 expected=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$(IFS=; echo "${COMP_WORDS[*]:0:1} ${COMP_WORDS[*]:1}")
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _ser ser "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}")
    [[ ${#COMPREPLY[@]} -gt 0 ]] || got=
    if [[ $got == "$expected" ]]; then
        echo "ok: $name"
    else
        printf 'FAIL: %s\n  expected:\n%s\n  got:\n%s\n' "$name" "$(sed 's/^/    /' <<<"$expected")" \
            "$(sed 's/^/    /' <<<"$got")"
        failed=1
    fi
}

check "a dash offers the options" $'-h\n--help\n--version' ser -
check "a double dash narrows them" $'--help\n--version' ser --
check "an option in full" --version ser --v

check "an empty word: by-id links, then each kind of tty in order, then paths" \
"$dev/serial/by-id/usb-Arduino_Uno_7543-if00
$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
$dev/ttyUSB0
$dev/ttyUSB1
$dev/ttyACM0
$dev/ttyS0
$dev/ttyS1
$dev/ttyAMA0
boards
notes" ser ""

check "a partial device path" "$dev/ttyUSB0
$dev/ttyUSB1" ser "$dev/ttyU"
check "devices first, then other matching paths once each" \
"$dev/ttyUSB0
$dev/ttyUSB1
$dev/ttyACM0
$dev/ttyS0
$dev/ttyS1
$dev/ttyAMA0
$dev/tty
$dev/tty0" ser "$dev/tty"
check "a by-id link" "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0" \
    ser "$dev/serial/by-id/usb-F"
check "a path that is no device" notes ser no
# bash splits the word at the colons; the offer continues the last piece.
check "a link whose name holds colons" "14.0-usb-0:1:1.0-port0" \
    ser "$dev/serial/by-path/pci-0000" : 00 : 1
check "the second argument gets nothing: ser ignores it" "" ser "$dev/ttyUSB0" ""
check "nor an option after the device" "" ser "$dev/ttyUSB0" -
exit $failed
SCRIPT
