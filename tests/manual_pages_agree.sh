#!/usr/bin/env bash
# Every message that the English manual page lists under DIAGNOSTICS stands in
# the Polish page's DIAGNOSTYKA too, with the same quoted text in the same
# macro; the words between the quotes are the page's own placeholders.
#
#   manual_pages_agree.sh ENGLISH_PAGE POLISH_PAGE
set -euo pipefail

# messages PAGE SECTION: each .B or .BI line of SECTION, as its macro and its
# quoted parts.
messages() {
    awk -v section=".SH $2" '
        /^\.SH / { inside = $0 == section; next }
        inside && /^\.BI? "/ {
            n = split($0, part, "\"")
            quoted = $1
            for (i = 2; i <= n; i += 2) quoted = quoted " \"" part[i] "\""
            print quoted
        }' "$1" | sort -u
}
english=$(messages "$1" DIAGNOSTICS)
[[ -n $english ]] || { echo "no messages found under DIAGNOSTICS in $1"; exit 1; }
missing=$(comm -23 <(echo "$english") <(messages "$2" DIAGNOSTYKA))
[[ -z $missing ]] || { printf 'missing from %s:\n%s\n' "$2" "$missing"; exit 1; }
echo "$(wc -l <<<"$english") messages, the same in both pages"
