# Loads the completion and checks its answers for a few command lines, with
# the words split as bash splits them (also at '=') and the text readline
# replaces passed as $2, as bash does. Needs kiv on PATH.
set -u
. completion/kiv
built_kiv=$(command -v kiv)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fixtures/archives/unix.lzh "$work/arc.lzh"
cp tests/fixtures/archives/unix.lzh "$work/my arc.lzh"
mkdir "$work/sub"
: >"$work/notes.txt"
: >"$work/OLD.LZH"
: >"$work/setup.Exe"
failures=0

# complete_line LINE WORD...: sets COMPREPLY for the last WORD of LINE; the
# words are those bash makes of LINE.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    local replaced=${COMP_WORDS[COMP_CWORD]}
    [[ $replaced == [=:] ]] && replaced=""
    [[ $replaced == [\'\"]* ]] && replaced=${replaced:1}
    COMPREPLY=()
    _kiv kiv "$replaced" "${COMP_WORDS[COMP_CWORD - 1]}"
}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect_has() { # description, wanted value...
    local description=$1 wanted item
    shift
    for wanted in "$@"; do
        for item in "${COMPREPLY[@]}"; do
            [[ $item == "$wanted" ]] && continue 2
        done
        fail "$description: '$wanted' not in: ${COMPREPLY[*]}"
    done
}
expect_lacks() { # description, unwanted value...
    local description=$1 unwanted item
    shift
    for unwanted in "$@"; do
        for item in "${COMPREPLY[@]}"; do
            [[ $item == "$unwanted" ]] && fail "$description: '$unwanted' offered"
        done
    done
}
expect_only() { # description, the whole answer in order
    local description=$1
    shift
    local wanted=("$@")
    [[ "${COMPREPLY[*]}" == "${wanted[*]}" && ${#COMPREPLY[@]} -eq ${#wanted[@]} ]] ||
        fail "$description: got '${COMPREPLY[*]}', wanted '${wanted[*]}'"
}

complete_line "kiv " kiv ""
expect_only "command letters" a x e l v u d m c p t
complete_line "kiv -" kiv -
expect_has "command letters after -" -a -x -t

complete_line "kiv x" kiv x
expect_has "options after x" x xi xf xq0 xw=
expect_lacks "options after x" xz xo5 x2 xd
complete_line "kiv a" kiv a
expect_has "options after a" az ao5 a2 ad aw=
expect_lacks "options after a" ai af
complete_line "kiv l" kiv l
expect_lacks "options after l" ln lf lt
complete_line "kiv ao" kiv ao
expect_only "only a method digit after o" ao ao5 ao6 ao7
complete_line "kiv xf" kiv xf
expect_lacks "a letter already given" xff

cd "$work" || exit 1
complete_line "kiv xw=s" kiv xw = s
expect_only "directory after w=, past the '='" sub/
complete_line "kiv xws" kiv xws
expect_only "directory after w" xwsub/

complete_line "kiv x " kiv x ""
expect_has "archive names" arc.lzh OLD.LZH setup.Exe sub "my arc.lzh"
expect_lacks "archive names" notes.txt
complete_line "kiv x my\\ " kiv x "my\\ "
expect_only "archive name with a blank, escaped" "my arc.lzh"
complete_line "kiv x 'my " kiv x "'my "
expect_only "archive name with a blank, quoted" "my arc.lzh"

complete_line "kiv x arc.lzh " kiv x arc.lzh ""
expect_has "entry names, one level" docs/ empty.dat bin/ "space\\ name.txt" "uplink\\|../up/target"
expect_lacks "entry names, one level" docs/readme.txt bin/sh
complete_line "kiv x arc.lzh docs/" kiv x arc.lzh docs/
expect_only "entry names below a directory" docs/readme.txt docs/sub/
complete_line "kiv t arc.lzh 'spa" kiv t arc.lzh "'spa"
expect_only "entry name inside a quote" "space name.txt"
complete_line "kiv d arc.lzh up" kiv d arc.lzh up
expect_only "delete matches a link by its own name" uplink
complete_line "kiv x my\\ arc.lzh e" kiv x "my\\ arc.lzh" e
expect_only "entry names of an archive named with a blank" empty.dat empty0.dat
complete_line "kiv x missing.lzh " kiv x missing.lzh ""
expect_only "no archive, no names"

# Names that look like patterns are not expanded against the local files.
: >"a*b.txt"
: >aXb.txt
kiv aq glob.lzh "a*b.txt" >/dev/null 2>&1 </dev/null
complete_line "kiv x glob.lzh a" kiv x glob.lzh a
expect_only "entry name holding a '*'" "a\\*b.txt"

# Names with blanks and quotes come back whole, quoted for the shell.
: >"it's \"quoted\" name.txt"
kiv aq quotes.lzh "it's \"quoted\" name.txt" </dev/null >/dev/null 2>&1
complete_line "kiv x quotes.lzh it" kiv x quotes.lzh it
expect_only "entry name with quotes and blanks" "it\\'s\\ \\\"quoted\\\"\\ name.txt"
complete_line "kiv x quotes.lzh \"it" kiv x quotes.lzh "\"it"
expect_only "entry name with quotes, inside a quote" "it's \"quoted\" name.txt"

# The names come from the kiv that was typed, also where none is on PATH.
saved_path=$PATH
PATH=/usr/bin:/bin
command -v kiv >/dev/null 2>&1 && fail "a kiv on the reduced PATH: $(command -v kiv)"
complete_line "$built_kiv x arc.lzh docs/" "$built_kiv" x arc.lzh docs/
expect_only "entry names through the typed path" docs/readme.txt docs/sub/
ln -s "$built_kiv" "my kiv"
complete_line "./my\\ kiv x arc.lzh docs/" "./my\\ kiv" x arc.lzh docs/
expect_only "entry names through a typed path with a blank" docs/readme.txt docs/sub/
complete_line "kiv x arc.lzh docs/" kiv x arc.lzh docs/
expect_only "no kiv to run, no names"
PATH=$saved_path

complete_line "kiv a arc.lzh no" kiv a arc.lzh no
expect_only "files to add" notes.txt

# Long options before the command word; the command word and what follows
# it complete as without them.
complete_line "kiv --" kiv --
expect_has "long options" --exclude= --null --names --threads= --help --version --
complete_line "kiv --n" kiv --n
expect_only "long options by their start" --null --names
complete_line "kiv --thr" kiv --thr
expect_only "a long option with a value" --threads=
complete_line "kiv --exclude=s" kiv --exclude = s
expect_has "names for a pattern, past the '='" sub setup.Exe
expect_lacks "names for a pattern, past the '='" --exclude=sub notes.txt
complete_line "kiv --null " kiv --null ""
expect_only "command letters after a long option" a x e l v u d m c p t
complete_line "kiv --null --exclude=x x" kiv --null --exclude = x x
expect_has "options after long options" x xi xf xq0 xw=
complete_line "kiv --names l " kiv --names l ""
expect_has "archive names after long options" arc.lzh "my arc.lzh"
expect_lacks "archive names after long options" notes.txt
complete_line "kiv --names -- x arc.lzh docs/" kiv --names -- x arc.lzh docs/
expect_only "entry names after long options and --" docs/readme.txt docs/sub/
complete_line "kiv --exclude=x a arc.lzh no" kiv --exclude = x a arc.lzh no
expect_only "files to add after a long option" notes.txt
complete_line "kiv -- --" kiv -- --
expect_lacks "no long option after --" --null --names
complete_line "kiv x --" kiv x --
expect_lacks "no long option after the command word" --null --names

if [[ $failures -ne 0 ]]; then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion checks passed"
