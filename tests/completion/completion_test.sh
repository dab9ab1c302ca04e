#!/usr/bin/env bash
# zel-vhd's bash completion, driven as bash drives it: the completion script is sourced
# after bash-completion's own functions, COMP_WORDS and COMP_CWORD are set as for a
# <TAB> at the end of a command line, _zel_vhd is called and COMPREPLY is checked.
# The options offered for each command must be the ones its --help lists.
#   completion_test.sh COMPLETION_SCRIPT TOOL MODULE WORK_DIR SFDISK
set -euo pipefail
completion=$(realpath "$1") tool=$(realpath "$2") module=$(realpath "$3") work=$4 sfdisk=$5
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || { echo "FAIL: $bash_completion is missing (package bash-completion)"; exit 1; }
[[ -x $sfdisk ]] || { echo "FAIL: sfdisk is missing (package fdisk)"; exit 1; }

rm -rf "$work" && mkdir -p "$work/mnt"
cd "$work"
touch notes.txt
# A disk with an MBR: primary partitions 1 and 2, an extended one (3) holding logical 5.
truncate -s 64M parted.raw
printf 'label: dos\n,16M,83\n,16M,c\n,,5\n,8M,83\n' | "$sfdisk" -q parted.raw
qemu-img convert -f raw -O vpc -o subformat=fixed parted.raw parted.vhd
truncate -s 8M plain.raw
qemu-img convert -f raw -O vpc -o subformat=dynamic plain.raw plain.vhd
rm parted.raw plain.raw

failures=0
# complete EXPECTED WORD...: completes the last WORD (the one under the cursor) of the
# command line `zel-vhd WORD...` and compares COMPREPLY, sorted, with EXPECTED (words
# separated by spaces, in any order).
complete_as() {
  local expected=$1
  shift
  local got
  got=$(bash -c '
    source "$1" && source "$2" || exit 1
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE=${COMP_LINE// = /=}  # bash splits "--disk=2" at the "=", with no blank
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _zel_vhd zel-vhd "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' completion "$bash_completion" "$completion" "$tool" "$@" |
    sort | tr '\n' ' ' | sed 's/ $//')
  expected=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got == "$expected" ]]; then
    echo "ok: zel-vhd $* -> $got"
  else
    echo "FAIL: zel-vhd $*<TAB>: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}

# The options that `zel-vhd [COMMAND] --help` lists, short and long.
help_options() {
  "$tool" "$@" --help | awk '/^Options:/ { on = 1; next } /^[^ ]/ { on = 0 }
    on && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

complete_as "convert" con
complete_as "cat check convert" c
complete_as "info check map convert cat mount" ""
complete_as "$(help_options | tr '\n' ' ')" -
complete_as "convert" --module "$module" con
for command in info check map convert cat mount; do
  options=$(help_options "$command" | tr '\n' ' ')
  [[ -n $options ]] || { echo "FAIL: no options read from zel-vhd $command --help"; failures=$((failures + 1)); }
  complete_as "$options" "$command" -
  complete_as "$(tr ' ' '\n' <<<"$options" | grep -- '^--' | tr '\n' ' ')" "$command" --
done

# Partition numbers of the disk chosen (the extended partition holds no data of its own),
# disk numbers, and nothing where the module given cannot be loaded.
complete_as "1 2 5" convert parted.vhd --partition ""
complete_as "5" cat parted.vhd --partition 5
complete_as "1 2 5" cat --disk 1 parted.vhd plain.vhd --partition ""
complete_as "" cat --disk 2 parted.vhd plain.vhd --partition ""
complete_as "1 2" cat parted.vhd plain.vhd --disk ""
complete_as "1 2 5" --module "$module" cat parted.vhd --partition ""
complete_as "" --module "$work/notes.txt" cat parted.vhd --partition ""
# --module=PATH and --disk=N, which bash hands over as three words, split at the "=".
complete_as "1 2 5" --module = "$module" cat parted.vhd --partition ""
complete_as "" --module = "$work/notes.txt" cat parted.vhd --partition ""
complete_as "" cat --disk = 2 parted.vhd plain.vhd --partition ""
complete_as "1 2 5" cat --disk = 1 parted.vhd plain.vhd --partition ""
complete_as "" convert --partition ""
complete_as "1 2 5" map parted.vhd --partition ""

# Files: images (with the directories that may hold them or be the mount point), and
# any name for convert's OUTPUT once an image is given.
complete_as "mnt parted.vhd plain.vhd" info ""
complete_as "parted.vhd plain.vhd" mount p
complete_as "mnt parted.vhd plain.vhd" mount parted.vhd ""
complete_as "mnt" mount parted.vhd m
complete_as "mnt notes.txt parted.vhd plain.vhd" convert parted.vhd ""
complete_as "1 2 3 4 5 6 7 8" convert --jobs ""
# The values of qemu-img's spellings, --output FORMAT (or --output=FORMAT) and -O FORMAT.
complete_as "json human" info --output ""
complete_as "json" info --output j
complete_as "json human" info --output = ""
complete_as "human" info --output = h
complete_as "raw" convert -O ""
complete_as "mnt parted.vhd plain.vhd" info --output json ""
complete_as "mnt notes.txt parted.vhd plain.vhd" convert -O raw parted.vhd ""

if ((failures)); then
  echo "completion: $failures case(s) failed"
  exit 1
fi
echo "completion: all cases passed"
