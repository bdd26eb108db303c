#!/usr/bin/env bash
# Builds the sign-in library's fuzz targets with clang + libFuzzer (ASan, UBSan) and runs each for
# SECONDS seconds (default 100). Not part of the build or of ctest.
#   tests/fuzz/signin-lib/fuzz.sh [SECONDS] [OUT_DIR]
# A crash leaves its input in OUT_DIR/<target>/; keep it as a regular unit test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-100}
out=${2:-/work/build-signinlib-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/shared-signin/include" -I"$root/platform/base/include")
lib=("$root/platform/base/src/text.cpp" "$root/shared-signin/src/url/url.cpp"
     "$root/shared-signin/src/net/record.cpp")

seed() {  # seed DIR NAME TEXT
    mkdir -p "$1"; printf '%s' "$3" >"$1/$2"
}
tok=abcdefghijklmnop
seed "$out/corpus/record" canonical "{\"v\":1,\"user_id\":\"u_1\",\"refresh_token\":\"$tok\",\"updated_at\":1700000000000}"
seed "$out/corpus/record" reordered "{\"updated_at\":7,\"refresh_token\":\"$tok\",\"user_id\":\"x\",\"v\":1,\"extra\":[1,{\"v\":2}]}"
seed "$out/corpus/record" array "[1,\"x\",\"$tok\",7]"
seed "$out/corpus/record" escaped "{\"v\":1,\"user_id\":\"\\u0078\",\"refresh_token\":\"$tok\",\"updated_at\":-9223372036854775808}"
seed "$out/corpus/next_path" url "https://app.example/app/tile-toggle?standalone=1#x"
seed "$out/corpus/next_path" slashes " ///a://b//c "
seed "$out/corpus/percent_encode" mixed "t+1/2 é%&="

status=0
for t in record next_path percent_encode; do
    "$cxx" "${flags[@]}" "$here/fuzz_$t.cpp" "${lib[@]}" -o "$out/fuzz_$t"
    mkdir -p "$out/$t"
    echo "== fuzz_$t for ${secs}s"
    (cd "$out/$t" && "$out/fuzz_$t" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 \
        "$out/corpus/$t" 2>&1 | grep -E "stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY|crash-|Done") || status=1
done
exit $status
