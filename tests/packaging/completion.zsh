# Loads the zsh completion with the completion system's functions replaced by
# recorders, and checks what it offers for a few command lines. Run with the
# kiv to test as $1; kiv need not be on PATH.
emulate -L zsh
setopt extendedglob
built_kiv=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fixtures/archives/unix.lzh "$work/arc.lzh"
# The file ends by calling _kiv; load it without that call.
eval "$(sed '$d' completion/_kiv)"

# Recorders: every offered word lands in `offered`.
typeset -ga offered
compadd() {
  local -a plain
  while (( $# )); do
    case $1 in
      --) shift; plain+=("$@"); break ;;
      -[SPi]) shift 2 ;;
      -*) shift ;;
      *) plain+=("$1"); shift ;;
    esac
  done
  offered+=("${plain[@]}")
}
_describe() { local -a items; items=(${(P)${@[-1]}}); offered+=(${items%%:*}); }
_multi_parts() { offered+=(${(P)${@[-1]}}); }
_files() { offered+=(FILES "$@"); }
_directories() { offered+=(DIRECTORIES); }
compset() { PREFIX=${PREFIX#-}; return 0; }

# complete WORD...: the last word is the one being completed.
complete() {
  words=("$@")
  CURRENT=$#
  PREFIX=${words[-1]}
  offered=()
  _kiv
}
expect_has() {
  local description=$1 wanted
  shift
  for wanted in "$@"; do
    (( ${offered[(Ie)$wanted]} )) || { print "FAIL: $description: '$wanted' not in: $offered"; (( failures++ )); }
  done
}
expect_lacks() {
  local description=$1 unwanted
  shift
  for unwanted in "$@"; do
    (( ${offered[(Ie)$unwanted]} )) && { print "FAIL: $description: '$unwanted' offered"; (( failures++ )); }
  done
  return 0
}

complete kiv ''
expect_has "command letters" a x e l v u d m c p t
complete kiv x
expect_has "options after x" x xi xf xq0 xw=
expect_lacks "options after x" xz xo5 x2
complete kiv ao
expect_has "a method digit after o" ao5 ao6 ao7
complete kiv xw=
expect_has "a directory after w" DIRECTORIES
complete kiv x ''
expect_has "archives" FILES

cd "$work"
path=(/usr/bin /bin)
complete "$built_kiv" x arc.lzh ''
expect_has "entry names through the typed kiv" docs/readme.txt "space name.txt"
complete "$built_kiv" d arc.lzh ''
expect_has "delete names a link by its own name" uplink
expect_lacks "delete names a link by its own name" "uplink|../up/target"
complete kiv x arc.lzh ''
expect_lacks "no kiv to run, no names" docs/readme.txt

# Long options before the command word; what follows completes as without them.
complete kiv --
expect_has "long options" --exclude= --null --names --threads= --help --version --
complete kiv --exclude=s
expect_has "names for a pattern" FILES
complete kiv --null ''
expect_has "command letters after a long option" a x e l v u d m c p t
complete kiv --null --exclude=x x
expect_has "options after long options" x xi xf xq0 xw=
complete kiv --names -- l ''
expect_has "archives after long options and --" FILES
complete "$built_kiv" --exclude=x x arc.lzh ''
expect_has "entry names after a long option" docs/readme.txt "space name.txt"
complete kiv -- --
expect_lacks "no long option after --" --null --names
complete kiv x --
expect_lacks "no long option after the command word" --null --names

if (( failures )); then
  print "$failures zsh completion check(s) failed"
  exit 1
fi
print "zsh completion checks passed"
