#!/usr/bin/env bash
# The options of `vcamd -h`, with their kinds and defaults, against the manual page and the
# README's option table, so that none of the three drifts from the others; and the version.
# Usage: options.sh VCAMD MANPAGE README
set -euo pipefail
vcamd=$1 manpage=$2 readme=$3

# One line per option, sorted by name: "name kind default" (kind: string, int, duration or bool; a
# missing default part means the empty text, 0, 0s or false).
from_usage() {
  "$vcamd" -h 2>&1 | awk '
    /^  -[a-z]/ { name = substr($1, 2); kind = (NF > 1) ? $2 : "bool"; next }
    name != "" {
      def = (kind == "bool") ? "false" : (kind == "int") ? "0" : (kind == "duration") ? "0s" : ""
      if (match($0, /\(default .*\)$/)) {
        def = substr($0, RSTART + 9, RLENGTH - 10)
        if (def ~ /^".*"$/) def = substr(def, 2, length(def) - 2)
      }
      print name "\t" kind "\t" def; name = ""
    }' | sort
}

from_readme() {
  awk -F' *\\| *' '
    /^\| `-[a-z][a-z-]*` \|/ {
      name = $2; gsub(/`/, "", name); sub(/^-/, "", name)
      kind = ($3 == "boolean") ? "bool" : ($3 == "integer") ? "int" : ($3 == "duration") ? "duration" : "string"
      def = $4; gsub(/`/, "", def); if (def == "(empty)") def = ""
      print name "\t" kind "\t" def
    }' "$readme" | sort
}

# Items of the OPTIONS section: ".BI \-name arg" or ".B \-name", then a "Default: X." line.
from_manpage() {
  awk '
    /^\.SH/ { in_options = ($2 == "OPTIONS"); next }
    !in_options { next }
    /^\.TP/ { flush(); expect = 1; next }
    expect && /^\.BI? \\-[a-z]+/ {
      name = $2; sub(/^\\-/, "", name); gsub(/\\-/, "-", name); kind = ($1 == ".B") ? "bool" : "value"; expect = 0; next
    }
    name != "" && /^Default: / {
      def = $0; sub(/^Default: /, "", def); sub(/[.;][^.;]*$/, "", def)
      if (def == "empty") def = ""
      have_def = 1
    }
    function flush() {
      if (name != "") print name "\t" kind "\t" (have_def ? def : "(none)")
      name = ""; have_def = 0
    }
    END { flush() }' "$manpage" | sort
}

usage=$(from_usage)
[ -n "$usage" ] || { echo "FAIL: no options found in the usage text" >&2; exit 1; }
status=0
diffs=$(mktemp)
trap 'rm -f "$diffs"' EXIT
if ! diff -u <(echo "$usage") <(from_readme) >"$diffs"; then
  echo "FAIL: README option table differs from vcamd -h (- usage, + README):" >&2
  cat "$diffs" >&2; status=1
fi
# The manual page names the value of a text or integer option freely; only booleans are marked.
if ! diff -u <(echo "$usage" | awk -F'\t' '{ print $1 "\t" ($2 == "bool" ? "bool" : "value") "\t" $3 }') \
    <(from_manpage) >"$diffs"; then
  echo "FAIL: manual page options differ from vcamd -h (- usage, + manual page):" >&2
  cat "$diffs" >&2; status=1
fi
# The title line names the version the command prints.
version=$("$vcamd" -version | sed -n 's/^vcamd version //p')
if ! grep -q "^\.TH VCAMD 1 \"[^\"]*\" \"vcamd $version\"" "$manpage"; then
  echo "FAIL: the manual page's .TH line does not name vcamd $version" >&2; status=1
fi
[ $status -eq 0 ] && echo "options: $(echo "$usage" | wc -l) options agree in usage, manual page and README"
exit $status
