#!/bin/sh
# Makes the first start with the zorva snippet read its log files from their present end
# instead of their beginning (syslog-ng 3.38's file() reads a file it holds no position for
# from the start, and has no option to do otherwise). A private syslog-ng reads the snippet's
# file sources to their end, delivering nothing; the positions it recorded are then added to
# the persist file of the real daemon, which goes on from there. Run it as root, once, with
# syslog-ng stopped:
#   systemctl stop syslog-ng
#   sh start-at-end.sh /etc/syslog-ng/conf.d/zorva.conf
#   systemctl start syslog-ng
# Lines written after it read a file are read by the real start; a file that did not exist
# yet is read from its beginning when it appears. The second argument is the persist file
# (default: Debian's, /var/lib/syslog-ng/syslog-ng.persist).
set -eu
conf=${1:-/etc/syslog-ng/conf.d/zorva.conf}
persist=${2:-/var/lib/syslog-ng/syslog-ng.persist}
say() { echo "start-at-end: $*" >&2; }

# syslog-ng writes its persist file when it stops: what is added while it runs is lost.
if syslog-ng-ctl stats -c "$(dirname "$persist")/syslog-ng.ctl" > /dev/null 2>&1; then
  say "syslog-ng is running; stop it first"
  exit 1
fi
sources=$(sed -n 's/^source \(s_[a-z_]*\) { file(.*/\1/p' "$conf")
if [ -z "$sources" ]; then
  say "no file source in $conf"
  exit 1
fi
work=$(mktemp -d)
daemon=''
# The private syslog-ng ends with the script, however it ends.
trap '[ -z "$daemon" ] || kill "$daemon" 2> /dev/null || :; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
{
  echo '@version: 3.38'
  grep '^source s_[a-z_]* { file(' "$conf"
  printf 'log {'
  for s in $sources; do printf ' source(%s);' "$s"; done
  echo ' };'
} > "$work/skip.conf"
syslog-ng -F -f "$work/skip.conf" -R "$work/persist" -p "$work/pid" -c "$work/ctl" > "$work/out" 2>&1 &
daemon=$!
# It has read every file to its end when its counts stop growing. A file that never stops
# growing (a busy audit log) does not hold it up for more than ten minutes: what it has read
# by then is what is skipped.
old='' new='' rounds=0
while [ -z "$new" ] || [ "$new" != "$old" ]; do
  sleep 2
  rounds=$((rounds + 1))
  if [ "$rounds" -gt 300 ]; then
    say "the files still grew after ten minutes: skipping what was read by now"
    break
  fi
  if ! kill -0 "$daemon" 2> /dev/null; then
    cat "$work/out" >&2
    say "syslog-ng ended before it read the files"
    exit 1
  fi
  old=$new
  new=$(syslog-ng-ctl stats -c "$work/ctl" 2> /dev/null) || new=''
done
syslog-ng-ctl stop -c "$work/ctl" > /dev/null
wait "$daemon"
daemon=''
if ! persist-tool dump "$work/persist" | grep '^affile_sd_curpos(' > "$work/ends"; then
  say "no file of $conf was there to read; nothing to skip"
  exit 0
fi
if ! persist-tool add "$work/ends" -o "$(dirname "$persist")" -p "$(basename "$persist")" > "$work/out" 2>&1; then
  cat "$work/out" >&2
  say "persist-tool could not add the positions to $persist"
  exit 1
fi
sed 's/^affile_sd_curpos(\(.*\)) = .*/start-at-end: syslog-ng goes on reading \1 from what it holds now/' "$work/ends" >&2
