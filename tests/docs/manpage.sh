#!/usr/bin/env bash
# The manual page formats without a single groff warning.
# Usage: manpage.sh MANPAGE
set -euo pipefail
warnings=$(groff -man -Tutf8 -ww "$1" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns about $1:" >&2
  echo "$warnings" >&2
  exit 1
fi
echo "manpage: no warnings"
