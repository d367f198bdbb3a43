#!/bin/sh
# Fails when a source file includes a header of a layer above its own. The
# layers, lowest first: common, format, codec, api, commands, cli; a file may
# include headers of its own layer and of the layers below it. The codec
# also stays silent: it includes neither the message routines nor the fatal
# error (what goes wrong comes back to its caller as a value).
#
#   check_layers.sh SRC_DIR     checks SRC_DIR/<layer>/*
#   check_layers.sh --self-test checks that an upward include is caught
set -eu

layers="common format codec api commands cli"

rank() {
    r=0
    for l in $layers; do
        [ "$l" = "$1" ] && { echo $r; return; }
        r=$((r + 1))
    done
    echo -1
}

check() {
    src=$1
    bad=0
    for layer in $layers; do
        [ -d "$src/$layer" ] || continue
        own=$(rank "$layer")
        for file in "$src/$layer"/*; do
            [ -f "$file" ] || continue
            for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([a-z]*\)\/.*/\1/p' "$file"); do
                other=$(rank "$target")
                if [ "$other" -gt "$own" ]; then
                    echo "upward include: ${file#"$src"/} includes a $target/ header" >&2
                    bad=1
                fi
            done
        done
    done
    for file in "$src"/codec/*; do
        [ -f "$file" ] || continue
        if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*"common/(messages|error)\.h"' "$file"; then
            echo "speaking codec: ${file#"$src"/} includes the messages or the fatal error" >&2
            bad=1
        fi
    done
    return $bad
}

if [ "${1:-}" = "--self-test" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/common" "$scratch/codec" "$scratch/cli"
    printf '#include "common/a.h"\n#include <vector>\n' >"$scratch/codec/fine.cpp"
    printf '#include "codec/fine.h"\n#include "commands/add.h"\n' >"$scratch/cli/top.cpp"
    check "$scratch" || { echo "self-test: a downward include was refused" >&2; exit 1; }
    printf '  #  include "format/header.h"\n' >"$scratch/common/low.h"
    if check "$scratch" 2>/dev/null; then
        echo "self-test: an upward include went through" >&2
        exit 1
    fi
    rm "$scratch/common/low.h"
    printf '#include "common/messages.h"\n' >"$scratch/codec/loud.cpp"
    if check "$scratch" 2>/dev/null; then
        echo "self-test: a codec that prints went through" >&2
        exit 1
    fi
    exit 0
fi

check "${1:?usage: check_layers.sh SRC_DIR | --self-test}"
