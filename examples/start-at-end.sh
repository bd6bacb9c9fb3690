#!/bin/sh
# Makes the first start with the zorva snippet read its log files from where they ended when
# this script began, instead of their beginning (syslog-ng 3.38's file() reads a file it holds
# no position for from the start, and has no option to do otherwise). Each file's inode and
# size are taken first; the position that syslog-ng keeps for a file read that far is then
# added to the persist file of the real daemon, which goes on from there: every line written
# since this script began is read by the real start. A file that does not exist yet is read
# from its start when it appears. A position that syslog-ng already saved for a file (an
# earlier start, also one that failed) stays, so that what was logged since is read once:
# running it again adds only the missing ones. syslog-ng keeps only the positions its last run
# used (each start drops the others): one saved before a run without this snippet, which the
# next start would drop (reading that file from its start again), is put back as it was saved.
# When the package set the snippet aside, its removal kept the positions of the log files in
# "/var/lib/syslog-ng-mod-zorva/positions-set-aside": one that syslog-ng has dropped since is
# put back when its file is still the same file (device, inode, and not shorter than the
# position), so that what was logged while the package was out is read once. The script says
# which file keeps its position, which gets one put back and which a new one.
# Run it as root, with syslog-ng stopped:
#   systemctl stop syslog-ng &&
#   sh start-at-end.sh /etc/syslog-ng/conf.d/zorva.conf &&
#   systemctl start syslog-ng
# The second argument is the persist file (default: Debian's, /var/lib/syslog-ng/syslog-ng.persist);
# ZORVA_STATE_DIR names another folder than /var/lib/syslog-ng-mod-zorva for the kept positions.
set -eu
conf=${1:-/etc/syslog-ng/conf.d/zorva.conf}
persist=${2:-/var/lib/syslog-ng/syslog-ng.persist}
kept_file=${ZORVA_STATE_DIR:-/var/lib/syslog-ng-mod-zorva}/positions-set-aside
say() { printf 'start-at-end: %s\n' "$*" >&2; }

# Where each file ends, first of all and with one command: what is written from then on is the
# real start's to read. The shell's own commands find the files before it, so it runs within
# milliseconds of the start. syslog-ng reads through a link, as this does; anything but a
# regular file has no position, and a file that is not there yet none so far. A source is read
# in the example's form, one line each (indented or not); any other line with a file() of a
# source is named in a warning, and syslog-ng reads that file from its start: nothing is lost.
missing='' others='' unread='' n=0 block=''
set --
[ ! -r "$conf" ] || while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  line=${line#"${line%%[! 	]*}"}
  case $line in
    source[\ \	{]*) block=source ;;
    destination[\ \	{]* | filter[\ \	{]* | parser[\ \	{]* | rewrite[\ \	{]* | template[\ \	{]* | \
    log[\ \	{]* | options[\ \	{]* | block[\ \	{]* | @*) block='' ;;
  esac
  path=''
  case $line in
    'source s_'*' { file("'*)
      path=${line#*'{ file("'}
      rest=${path#*'"'}
      path=${path%%'"'*}
      # an escape in the path, or a second file() in the same source: not ours to read
      case $path in *\\*) path='' ;; esac
      case $rest in *'file('*) path='' ;; esac ;;
  esac
  if [ -n "$path" ]; then
    if [ -f "$path" ]; then set -- "$@" "$path"
    elif [ -e "$path" ]; then others="$others$path
"
    else missing="$missing$path
"
    fi
  elif [ "$block" = source ]; then
    case $line in '#'*) ;; *'file('*) unread="$unread$n: $line
" ;; esac
  fi
done < "$conf"
ends=''
[ $# -eq 0 ] || ends=$(stat -L -c '%d %i %s' -- "$@" 2> /dev/null) || :

if [ "$(id -u)" -ne 0 ]; then
  say "must run as root (it reads the log files and writes $persist); nothing was changed"
  exit 1
fi
if [ ! -r "$conf" ]; then
  say "cannot read $conf"
  exit 1
fi
printf '%s' "$unread" | while IFS= read -r line; do
  say "warning: $conf:${line%%:*}: a file() source not written on one line as 'source s_<name> { file(\"<path>\" ...); };': syslog-ng will read its file from its start:${line#*:}"
done
if [ $# -eq 0 ] && [ -z "$missing$others" ]; then
  say "no file source in $conf"
  exit 1
fi
if [ "$(printf '%s' "$ends" | grep -c '')" -ne $# ]; then
  say "a log file went away while its end was taken; nothing was changed: run it again"
  exit 1
fi
work=$(mktemp -d)
daemon=''
# The private syslog-ng ends with the script, however it ends (its time-out forwards the signal).
trap '[ -z "$daemon" ] || kill "$daemon" 2> /dev/null || :; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# Told at the end, once the positions are in.
tell() { printf 'start-at-end: %s\n' "$*" >> "$work/said"; }

# syslog-ng writes its persist file when it stops: what is added while it runs is lost. One
# that holds its control socket without answering counts as running.
running() {
  rc=0
  timeout 10 syslog-ng-ctl stats -c "$(dirname "$persist")/syslog-ng.ctl" > /dev/null 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ]
}
if running; then
  say "syslog-ng is running; stop it first"
  exit 1
fi

# The positions syslog-ng saved: where it goes on reading, with what was logged meanwhile
# still ahead of it. A persist file that cannot be read would be ignored by syslog-ng and
# refused by persist-tool alike.
: > "$work/saved"
if [ -e "$persist" ] && ! timeout 30 persist-tool dump "$persist" > "$work/saved" 2> "$work/out"; then
  cat "$work/out" >&2
  say "cannot read the positions saved in $persist; nothing was changed"
  exit 1
fi
# The line of file $2's position in the dump $1, as persist-tool add takes it back; fails
# without one. A name given twice is the last one's, as syslog-ng loads it.
entry() {
  key="affile_sd_curpos($2) = " awk 'index($0, ENVIRON["key"]) == 1 { line = $0 } END { if (line == "") exit 1; print line }' "$1"
}

# The offset just after the last line end within the first $3 bytes of file $1, whose inode
# was $2, so that a line being written as its end was taken is read whole. Only the last 64 KiB
# are looked at (syslog-ng cuts a longer line anyway); without a line end there it is $3. The
# file is opened once, within a time-out (a FIFO put in its place would block the open), and
# must still be that regular file and at least that long; otherwise this fails.
line_start() {
  from=$(($3 > 65536 ? $3 - 65536 : 0))
  got=$(LC_ALL=C timeout 10 sh -c 'exec < "$1" && stat -c "%F %i" - && tail -c +"$2" | head -c "$3" | od -An -v -tu1' \
          line_start "$1" $((from + 1)) $(($3 - from)) 2> /dev/null |
        awk 'NR == 1 { file = $0; next }
             { for (i = 1; i <= NF; i++) { n++; if ($i == 10) last = n } }
             END { print file "/" n + 0 "/" last + 0 }')
  # stat calls a file of no bytes a "regular empty file"
  case $got in
    "regular file $2/$(($3 - from))/"* | "regular empty file $2/$(($3 - from))/"*) after=${got##*/} ;;
    *) return 1 ;;
  esac
  if [ "$after" -gt 0 ] || [ "$from" -eq 0 ]; then echo $((from + after)); else echo "$3"; fi
}

# $1 as $2 bytes, least significant first, as persist-tool writes bytes.
bytes() {
  n=$1 i=0
  while [ "$i" -lt "$2" ]; do
    printf ' %02X' $((n & 255))
    n=$((n >> 8)) i=$((i + 1))
  done
}

# What syslog-ng 3.38 keeps for a file after its 24-byte header (LogProtoBufferedServerState,
# 72 bytes, little-endian as the header says): the stream position its buffer was read from
# ($1) and its pending copy ($2), the bytes read into the buffer from there ($3) and their
# pending count (none), no leftover bytes, the file's size ($4) and inode ($5).
state() {
  printf '%s' "$(bytes "$1" 8)$(bytes "$2" 8)$(bytes "$3" 4)$(bytes 0 4)$(bytes 0 8)$(bytes "$4" 8)$(bytes "$5" 8)"
}

no_equals() {
  case $1 in *=*)
    say "persist-tool cannot take a path with '=' in it: $1; nothing was changed"
    exit 1 ;;
  esac
}

# The positions the package's removal kept (see above), each line the device of its file then
# and the entry as persist-tool dump gave it. The file is root's, at a fixed place: anything but
# a regular file of at most 1 MiB is not read, and it is opened once, within a time-out.
: > "$work/kept"
if [ -e "$kept_file" ] || [ -L "$kept_file" ]; then
  if [ -L "$kept_file" ] ||
     ! LC_ALL=C timeout 10 sh -c 'exec < "$1" && case $(stat -c %F -) in "regular file" | "regular empty file") ;; *) exit 1 ;; esac &&
                                  head -c 1048577' kept "$kept_file" > "$work/kept" 2> /dev/null ||
     [ "$(wc -c < "$work/kept")" -gt 1048576 ]; then
    say "warning: $kept_file is not a regular file of at most 1 MiB that can be read within 10 s: the positions kept there are not used"
    : > "$work/kept"
    kept_file=''
  fi
fi
# The kept line of file $1 ("<device> <entry>"); fails without one. Only an entry of 72 bytes in
# persist-tool's form is taken.
kept_entry() {
  key="affile_sd_curpos($1) = " awk '
    /^[0-9]+ affile_sd_curpos\(/ { dev = $1; sub(/^[0-9]+ /, ""); if (index($0, ENVIRON["key"]) == 1) line = dev " " $0 }
    END { if (line == "") exit 1; print line }' "$work/kept" > "$work/kept.entry" || return 1
  value=$(sed 's/.*"value": "\(.*\) *".*/\1/' "$work/kept.entry")
  printf '%s\n' "$value" | grep -Eqx '([0-9A-F]{2} ){71}[0-9A-F]{2} ?' || return 1
  cat "$work/kept.entry"
}
# The little-endian number of the bytes $2 (fields of cut: 65-72) of an entry's value $1.
number() {
  set -- $(printf '%s\n' "$1" | cut -d ' ' -f "$2")
  n=0 i=$#
  while [ "$i" -gt 0 ]; do
    eval "b=\${$i}"
    n=$((n * 256 + 0x$b)) i=$((i - 1))
  done
  echo "$n"
}

: > "$work/entries"
: > "$work/ours"
: > "$work/said"
: > "$work/paths"
for path; do
  # this file's line of stat's output: device, inode, size
  end=$(printf '%s\n' "$ends" | sed -n 1p)
  ends=$(printf '%s\n' "$ends" | sed 1d)
  dev=${end%% *} end=${end#* }
  inode=${end% *} size=${end#* }
  printf '%s\n' "$path" >> "$work/paths"
  if entry "$work/saved" "$path" >> "$work/ours"; then
    continue  # kept or put back: told below, once the private syslog-ng has said which
  fi
  no_equals "$path"
  if kept=$(kept_entry "$path"); then
    # The same file: the device the removal saw, the inode of the entry (what syslog-ng checks
    # too), and the file no shorter than it was nor than the position. syslog-ng reads on from
    # the entry's raw stream position, past what its destinations had taken.
    line=${kept#* }
    value=$(printf '%s\n' "$line" | sed 's/.*"value": "\(.*\) *".*/\1/')
    if [ "${kept%% *}" = "$dev" ] && [ "$(number "$value" 65-72)" = "$inode" ] &&
       [ "$(number "$value" 57-64)" -le "$size" ] && [ "$(number "$value" 25-32)" -le "$size" ] &&
       [ "$(number "$value" 33-40)" -le "$size" ]; then
      printf '%s\n' "$line" >> "$work/entries"
      tell "$path had a position kept when the package set the snippet aside, and is still that file: the position is put back, and syslog-ng goes on from byte $(number "$value" 33-40)"
      continue
    fi
    tell "$path is not the file whose position was kept when the package set the snippet aside (replaced, rotated or shortened since): what was written to it before this script began is not read, nor what its earlier file held past that position"
  fi
  if ! at=$(line_start "$path" "$inode" "$size"); then
    say "$path changed while its last line was looked for (replaced, shortened, or not read within 10 s); nothing was changed: run it again"
    exit 1
  fi
  # A file read up to `at` with nothing left in its buffer; the header's own positions and
  # buffer size are zero (syslog-ng takes its own size). A file whose inode differs at the
  # start (rotated meanwhile), or that is shorter than `at` then, is read from its start.
  value="$(bytes 0 24)$(state "$at" "$at" 0 "$at" "$inode")"
  printf 'affile_sd_curpos(%s) = { "value": "%s " }\n' "$path" "${value# }" >> "$work/entries"
  if [ "$size" -eq 0 ]; then
    tell "syslog-ng will read $path from byte 0: it was empty when this script began"
  elif [ "$at" -eq 0 ]; then
    tell "syslog-ng will read $path from byte 0, the start of its one line, which had no line end yet when this script began"
  else
    tell "syslog-ng will read $path from byte $at, the end of its last whole line when this script began"
  fi
done
printf '%s' "$others" | while IFS= read -r path; do tell "$path is not a regular file: nothing to skip there"; done
printf '%s' "$missing" | while IFS= read -r path; do
  tell "$path does not exist yet: syslog-ng will read it from its start when it appears"
done

if [ ! -s "$work/entries" ] && [ ! -s "$work/ours" ]; then
  cat "$work/said" >&2
  say "no file of $conf was there to read; nothing to skip"
  exit 0
fi

# One private syslog-ng answers both questions that this syslog-ng's own code decides. It
# starts on a copy of the persist file, so its start keeps what the real start would keep: a
# saved position missing from its persist file afterwards is one that the real start would
# drop. And it reads a 6-byte file of ours: all of the entry it keeps for it after the header
# must be what state() builds for that file as syslog-ng leaves it (its buffer read from 0, all
# six bytes taken, the pending position at 6), every field where the new entries above have
# it. It lives at most 60 s.
if [ -s "$work/ours" ] && ! { [ -f "$persist" ] && timeout 30 cp -- "$persist" "$work/persist"; }; then
  say "cannot copy $persist; nothing was changed"
  exit 1
fi
printf 'probe\n' > "$work/probe"
{
  echo '@version: 3.38'
  echo "source s_probe { file(\"$work/probe\" flags(no-parse)); };"
  echo 'log { source(s_probe); };'
} > "$work/probe.conf"
timeout --foreground -k 5 60 syslog-ng -F -f "$work/probe.conf" -R "$work/persist" -p "$work/pid" -c "$work/ctl" \
  > "$work/out" 2>&1 &
daemon=$!
rounds=0
until timeout 2 syslog-ng-ctl stats -c "$work/ctl" 2> /dev/null | grep -q '^source;s_probe;;a;processed;1$'; do
  rounds=$((rounds + 1))
  if [ "$rounds" -gt 150 ] || ! kill -0 "$daemon" 2> /dev/null; then
    cat "$work/out" >&2
    say "the private syslog-ng did not read its test file within 30 s; nothing was changed"
    exit 1
  fi
  sleep 0.2
done
if ! timeout 10 syslog-ng-ctl stop -c "$work/ctl" >> "$work/out" 2>&1 || ! wait "$daemon"; then
  cat "$work/out" >&2
  say "the private syslog-ng did not stop cleanly within 60 s; nothing was changed"
  exit 1
fi
daemon=''
if ! timeout 30 persist-tool dump "$work/persist" > "$work/probed" 2> "$work/out"; then
  cat "$work/out" >&2
  say "cannot read the persist file of the private syslog-ng; nothing was changed"
  exit 1
fi
expected=$(state 0 6 6 6 "$(stat -c %i "$work/probe")")
if [ -s "$work/entries" ] && { ! entry "$work/probed" "$work/probe" > "$work/probe.entry" ||
   [ "$(sed 's/.*"value": "\(.*\) *".*/\1/' "$work/probe.entry" | wc -w)" -ne 72 ] ||
   [ "$(sed 's/.*"value": "\(.*\) *".*/\1/' "$work/probe.entry" | cut -d ' ' -f 25-72 | tr -d '\n ')" != \
     "$(echo "$expected" | tr -d ' ')" ]; }; then
  say "this syslog-ng keeps file positions in a form this script does not know; nothing was changed"
  exit 1
fi
while IFS= read -r line; do
  path=${line#'affile_sd_curpos('}
  path=${path%') = {'*}
  if entry "$work/probed" "$path" > /dev/null; then
    tell "$path keeps the position syslog-ng saved for it: syslog-ng goes on from there"
  else
    # persist-tool adds it as in use, so the next start keeps it
    no_equals "$path"
    printf '%s\n' "$line" >> "$work/entries"
    tell "$path had a position that syslog-ng saved but would drop at its next start, since its last run did not read the file (a run without this snippet): the position is put back, and syslog-ng goes on from there"
  fi
done < "$work/ours"
# The kept positions of this snippet's files are spent once the persist file holds a position
# for each: put back later, one would read again what was read since.
forget_kept() {
  [ -n "$kept_file" ] && [ -s "$work/kept" ] || return 0
  awk 'FILENAME == ARGV[1] { ours[$0] = 1; next }
       { path = $0; sub(/^[0-9]+ affile_sd_curpos\(/, "", path); sub(/\) = \{.*/, "", path); if (!(path in ours)) print }' \
    "$work/paths" "$work/kept" > "$work/kept.left"
  if [ "$(wc -l < "$work/kept.left")" -eq "$(wc -l < "$work/kept")" ]; then
    return 0
  elif [ ! -s "$work/kept.left" ]; then
    rm -f -- "$kept_file" && return 0
  elif new=$(mktemp "$kept_file.XXXXXX") && cat "$work/kept.left" > "$new" && mv -f -T -- "$new" "$kept_file"; then
    return 0
  fi
  say "warning: could not take the positions now in $persist out of $kept_file: remove it, or a later run may put back a position already passed"
}

if [ ! -s "$work/entries" ]; then
  forget_kept
  cat "$work/said" >&2
  exit 0
fi
# persist-tool add reads a line of up to 3,999 bytes
if ! awk 'length($0) > 3998 { exit 1 }' "$work/entries"; then
  say "a path is too long for persist-tool; nothing was changed"
  exit 1
fi

# Once more right before the positions go in: one started during the check would overwrite them.
if running; then
  say "syslog-ng was started while this script ran; stop it and run the script again; nothing was changed"
  exit 1
fi
if ! timeout 30 persist-tool add "$work/entries" -o "$(dirname "$persist")" -p "$(basename "$persist")" > "$work/out" 2>&1; then
  cat "$work/out" >&2
  say "persist-tool could not add the positions to $persist"
  exit 1
fi
forget_kept
cat "$work/said" >&2
