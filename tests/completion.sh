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
touch "$tmp/cwd/notes" "$tmp/cwd/-odd"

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

check "a dash offers the options" $'-h\n--help\n--version\n--force' ser -
check "a double dash narrows them" $'--help\n--version\n--force' ser --
check "an option in full" --version ser --v
check "the override in full" --force ser --f
check "after the override, the devices" "$dev/ttyUSB0
$dev/ttyUSB1" ser --force "$dev/ttyU"
check "after --, the devices" "$dev/ttyUSB0
$dev/ttyUSB1" ser -- "$dev/ttyU"
check "after --, a dash starts a path" -odd ser -- -

check "an empty word: by-id links, then each kind of tty in order, then paths" \
"$dev/serial/by-id/usb-Arduino_Uno_7543-if00
$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
$dev/ttyUSB0
$dev/ttyUSB1
$dev/ttyACM0
$dev/ttyS0
$dev/ttyS1
$dev/ttyAMA0
-odd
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
check "a second device gets nothing: ser takes one" "" ser "$dev/ttyUSB0" ""
check "nor a second device after the override" "" ser "$dev/ttyUSB0" --force "$dev/ttyU"
check "an option after the device" --force ser "$dev/ttyUSB0" --fo
exit $failed
SCRIPT

# What Tab really puts on the command line, in an interactive bash on a
# pseudo-terminal of its own (script(1) makes it): in an empty directory,
# where path completion finds nothing, the one device is a by-id name
# holding a blank and a command substitution (a link to a device that
# exists: bash leaves a $ unquoted in a name that names nothing). It must
# arrive as one argument and run nothing.
odd=$tmp/odd
mkdir -p "$odd/serial/by-id" "$tmp/empty"
touch "$tmp/ttyUSB9"
ln -s "$tmp/ttyUSB9" "$odd/serial/by-id/usb-My Board_\$(touch RAN)-if00"
cat >"$tmp/rc" <<RC
source '$main'
__load_completion ser
ser() { printf 'ARG:%s\n' "\$@"; echo END; }
PS1='PROMPT> '
unset HISTFILE
set +o history
bind 'set enable-bracketed-paste off' 2>/dev/null
RC
interactive() {
    local buf='' c
    # Its home and history are the test's own: nothing reaches the user's.
    coproc SH { HOME=$tmp HISTFILE=/dev/null SER_COMPLETION_DEVDIR=$odd TERM=dumb exec timeout 30 script -qfec "bash --rcfile '$tmp/rc' -i" /dev/null 2>&1; }
    # until WANT has been printed, 20 s at most
    await() {
        while IFS= read -r -t 20 -d '' -n 1 c <&"${SH[0]}"; do
            buf+=$c
            [[ $buf == *"$1"* ]] && return 0
        done
        echo "FAIL: interactive bash: no '$1' in: $buf"
        return 1
    }
    await 'PROMPT> ' && printf 'ser \t' >&"${SH[1]}" &&
        await '-if00' && printf '\n' >&"${SH[1]}" &&
        await $'END\r' && printf 'exit\n' >&"${SH[1]}"
    local rc=$?
    wait "$SH_PID" 2>/dev/null || true
    printf '%s' "$buf" | tr -d '\r' | grep '^ARG:' || true
    return $rc
}
# script(1) comes with bsdutils, which newer Debian releases no longer
# install on every system.
command -v script >/dev/null || { echo "FAIL: script(1) is not installed (Debian's bsdutils)"; exit 1; }
cd "$tmp/empty"
got=$(interactive) || { echo "$got"; exit 1; }
want="ARG:$odd/serial/by-id/usb-My Board_\$(touch RAN)-if00"
if [[ $got == "$want" && ! -e RAN ]]; then
    echo "ok: Tab quotes a device name with a blank and \$(...) when no path matches"
else
    mapfile -t gotlines <<<"$got"
    printf 'FAIL: Tab put the device on the line unquoted\n  expected:\n    %s\n  got:\n' "$want"
    printf '    %s\n' "${gotlines[@]}"
    [[ -e RAN ]] && echo "  and the command substitution ran"
    exit 1
fi
