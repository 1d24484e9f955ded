#!/usr/bin/env bash
# Every message that the English manual page lists under DIAGNOSTICS stands in
# the Polish page's DIAGNOSTYKA too, with the same quoted text in the same
# macro, and each page lists each message once; the words between the quotes
# are the page's own placeholders.
#
#   manual_pages_agree.sh ENGLISH_PAGE POLISH_PAGE
set -euo pipefail

# messages PAGE SECTION: each .B or .BI line of SECTION, as its macro and its
# quoted parts, sorted, a message listed twice standing twice.
messages() {
    awk -v section=".SH $2" '
        /^\.SH / { inside = $0 == section; next }
        inside && /^\.BI? "/ {
            n = split($0, part, "\"")
            quoted = $1
            for (i = 2; i <= n; i += 2) quoted = quoted " \"" part[i] "\""
            print quoted
        }' "$1" | sort
}
# once PAGE MESSAGES: a message that PAGE lists twice.
once() {
    local twice
    twice=$(uniq -d <<<"$2")
    [[ -z $twice ]] || { printf 'listed twice in %s:\n%s\n' "$1" "$twice"; exit 1; }
}
english=$(messages "$1" DIAGNOSTICS)
polish=$(messages "$2" DIAGNOSTYKA)
[[ -n $english ]] || { echo "no messages found under DIAGNOSTICS in $1"; exit 1; }
once "$1" "$english"
once "$2" "$polish"
missing=$(comm -23 <(echo "$english") <(echo "$polish"))
[[ -z $missing ]] || { printf 'missing from %s:\n%s\n' "$2" "$missing"; exit 1; }
echo "$(wc -l <<<"$english") messages, the same in both pages"
