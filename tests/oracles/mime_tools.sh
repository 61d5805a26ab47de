#!/bin/sh
# Reads one message file with maildrop's reformime, mpack's munpack and ripmime, and prints what
# each found, one record a line (names and texts as hex of their bytes, "-" when empty):
#   R|<section>|<content type>|<charset>|<file name>   reformime -i, one line per section
#   RS|<subject decoded by reformime -h into UTF-8>
#   RX|<section>|<text of a text/plain section without a file name, converted from its charset to UTF-8 by iconv>
#   M|<file name>|<hex of its content>                  each file munpack saved (text parts too)
#   P|<file name>|<hex of its content>                  each file ripmime saved
set -u
msg=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hx() { if [ -s "$1" ]; then od -An -v -tx1 "$1" | tr -d ' \n'; else printf -; fi; }
hxs() { printf %s "$1" > "$work/s"; hx "$work/s"; }

reformime -i < "$msg" | awk -v q="'" '
  /^section: / { if (sec != "") print sec "|" ct "|" cs "|" fn; sec = $2; ct = "-"; cs = "-"; fn = "" }
  /^content-type: / { ct = $2 }
  /^charset: / { cs = $2 }
  /^content-disposition-filename: / { fn = substr($0, 31) }
  /^content-name: / { if (fn == "") fn = substr($0, 15) }
  END { if (sec != "") print sec "|" ct "|" cs "|" fn }' > "$work/sections"
while IFS='|' read -r sec ct cs fn; do
  printf 'R|%s|%s|%s|%s\n' "$sec" "$ct" "$cs" "$(hxs "$fn")"
  if [ "$ct" = text/plain ] && [ -z "$fn" ]; then
    reformime -s "$sec" -e < "$msg" | iconv -f "$cs" -t UTF-8 > "$work/text" 2> /dev/null
    printf 'RX|%s|%s\n' "$sec" "$(hx "$work/text")"
  fi
done < "$work/sections"
# The Subject field unfolded: its continuation lines joined with one space.
subject=$(tr -d '\r' < "$msg" | awk '
  /^$/ { exit }
  on && /^[ \t]/ { sub(/^[ \t]+/, " "); s = s $0; next }
  on { exit }
  tolower($0) ~ /^subject:/ { on = 1; s = substr($0, 9); sub(/^[ \t]+/, "", s) }
  END { printf "%s", s }')
printf 'RS|%s\n' "$(hxs "$(reformime -c utf-8 -h "$subject")")"

mkdir "$work/m" "$work/p"
munpack -q -f -t -C "$work/m" "$(realpath "$msg")" > /dev/null 2>&1
ripmime -i "$msg" -d "$work/p" --no-nameless > /dev/null 2>&1
for dir in m p; do
  tag=$(echo $dir | tr mp MP)
  for f in "$work/$dir"/*; do
    [ -f "$f" ] || continue
    case $f in *.desc) [ $dir = m ] && continue ;; esac
    printf '%s|%s|%s\n' "$tag" "$(hxs "$(basename "$f")")" "$(hx "$f")"
  done
done
