# Loads the completion and checks its answers for a few command lines.
set -u
. completion/kiv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fixtures/archives/unix.lzh "$work/arc.lzh"
mkdir "$work/sub"
: > "$work/notes.txt"
: > "$work/OLD.LZH"
failures=0

# complete_line WORDS...: sets COMPREPLY for the last word of the line.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMPREPLY=()
    _kiv
}

expect_has() { # description, wanted value
    local description=$1 wanted=$2 item
    for item in "${COMPREPLY[@]}"; do
        [[ $item == "$wanted" ]] && return 0
    done
    echo "FAIL: $description: '$wanted' not in: ${COMPREPLY[*]}"
    failures=$((failures + 1))
}
expect_lacks() {
    local description=$1 unwanted=$2 item
    for item in "${COMPREPLY[@]}"; do
        if [[ $item == "$unwanted" ]]; then
            echo "FAIL: $description: '$unwanted' offered"
            failures=$((failures + 1))
        fi
    done
}

complete_line kiv ""
for letter in a x e l v u d m c p t; do expect_has "command letters" "$letter"; done

complete_line kiv x
expect_has "options after x" xi
expect_has "options after x" xf
expect_lacks "options after x" xz

complete_line kiv a
expect_has "options after a" az
expect_has "options after a" ao5
expect_lacks "options after a" ai

cd "$work"
complete_line kiv x ""
expect_has "archive names" arc.lzh
expect_has "archive names, any case" OLD.LZH
expect_has "directories" sub/
expect_lacks "archive names" notes.txt

names=$(kiv lq arc.lzh 2>/dev/null | _kiv_entry_names | head -n 1)
if [[ -z $names ]]; then
    echo "FAIL: no entry names listed from arc.lzh"
    failures=$((failures + 1))
else
    complete_line kiv x arc.lzh ""
    expect_has "entry names" "$names"
fi

complete_line kiv a arc.lzh no
expect_has "files to add" notes.txt

if [[ $failures -ne 0 ]]; then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion checks passed"
