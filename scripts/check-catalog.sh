#!/usr/bin/env bash
# Checks that every catalog under MESSAGES_DIR (messages/<language>/upd-messages.po)
# translates every text that passes through the message catalog: the _()
# texts of the sources under SRC_DIR and the labels and titles of the XRC file.
# Usage: check-catalog.sh SRC_DIR XRC_FILE MESSAGES_DIR
set -euo pipefail
src_dir=$1 xrc=$2 messages_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wxrc -g "$xrc" -o "$work/xrc-texts.cpp"
mapfile -t sources < <(find "$src_dir" -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
xgettext --from-code=UTF-8 --no-location -k_ -kwxTRANSLATE -kwxPLURAL:1,2 -kwxGETTEXT_IN_CONTEXT:1c,2 \
  -o "$work/texts.pot" "${sources[@]}" "$work/xrc-texts.cpp"

# Prints each entry's msgid of a PO file on one line, quoted, leaving out the
# header (the entry whose msgid is empty). A msgid that holds a line break is
# written as "msgid """ followed by one quoted line per part, so the parts
# are joined before the header is told apart.
missing_texts() {
  awk '
    function flush() { if (in_id && id != "") print "\"" id "\""; in_id = 0 }
    /^msgid / { flush(); in_id = 1; id = substr($0, 8, length($0) - 8); next }
    in_id && /^"/ { id = id substr($0, 2, length($0) - 2); next }
    { flush() }
    END { flush() }'
}

status=0
found=0
for po in "$messages_dir"/*/upd-messages.po; do
  [ -e "$po" ] || continue
  found=1
  # Untranslated and fuzzy entries count as missing.
  msgmerge -q --no-fuzzy-matching --no-location "$po" "$work/texts.pot" -o "$work/merged.po"
  msgattrib --no-wrap --untranslated --no-obsolete "$work/merged.po" -o "$work/untranslated.po"
  msgattrib --no-wrap --only-fuzzy --no-obsolete "$work/merged.po" -o "$work/fuzzy.po"
  cat "$work/untranslated.po" "$work/fuzzy.po" 2>/dev/null | missing_texts > "$work/missing" || true
  count=$(wc -l < "$work/missing")
  if [ "$count" -gt 0 ]; then
    echo "$po lacks translations of $count texts:"
    sed 's/^/  /' "$work/missing"
    status=1
  fi
  msgfmt -c -o /dev/null "$po" || status=1
done
if [ "$found" = 0 ]; then
  echo "no catalog under $messages_dir"
  exit 1
fi
[ "$status" = 0 ] && echo "every text has a translation"
exit "$status"
