#!/usr/bin/env bash
# Builds the fuzzers with clang and libFuzzer (not part of the CMake build,
# which uses GCC).
#   tests/fuzz/build.sh [out-dir]
#     -> out-dir/fuzz_gltf_document   the glTF readers and the report
#     -> out-dir/fuzz_json_stores     JSON answers, the writers, the human
#                                     text form and the two store files
#   out-dir/fuzz_gltf_document -max_total_time=600 corpus/ tests/fixtures/gltf
#     -> out-dir/fuzz_native_optimize the native optimisation engine
#   out-dir/fuzz_gltf_document -max_total_time=600 corpus/ tests/fixtures/gltf
#   out-dir/fuzz_json_stores -max_total_time=600 corpus/ tests/fixtures/json
#   out-dir/fuzz_native_optimize -max_total_time=1800 -max_len=4096 -rss_limit_mb=4096 -malloc_limit_mb=1024 \
#     corpus/ tests/fixtures/gltf
#     (more working memory than the engine allows the input aborts: a finding)
#     -> out-dir/fuzz_mesh_parts      simplification in parts
#   out-dir/fuzz_mesh_parts -max_total_time=600 corpus/
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
clang++ "${flags[@]}" \
  "$root/tests/fuzz/fuzz_gltf_document.cpp" \
  "$root"/src/model/gltf/{glb,glb_container,glb_report}.cpp "$root/src/engine/json_text.cpp" \
  "$root"/src/engine/{fsutil,fsutil_paths,interrupt}.cpp "$root"/src/base/{text,number_text}.cpp \
  -o "$out/fuzz_gltf_document"
clang++ "${flags[@]}" \
  "$root/tests/fuzz/fuzz_json_stores.cpp" \
  "$root/src/engine/json_text.cpp" "$root/src/engine/fsutil.cpp" "$root/src/engine/interrupt.cpp" \
  "$root/src/base/text.cpp" "$root/src/app/output.cpp" "$root/src/app/store_file.cpp" "$root/src/app/config.cpp" "$root/src/app/accounts.cpp" \
  -o "$out/fuzz_json_stores"
echo "$out/fuzz_gltf_document"
echo "$out/fuzz_json_stores"

# The mesh simplifier is loaded at run time under its loader name; Draco is
# the static library, as in the program.
soname=$(objdump -p "$(ls /usr/lib/*/libmeshoptimizer.so | head -1)" | awk '/SONAME/ {print $2}')
for fuzzer in fuzz_native_optimize fuzz_mesh_parts; do
  clang++ "${flags[@]}" -DMESHOPTIMIZER_SONAME="\"$soname\"" \
    "$root/tests/fuzz/$fuzzer.cpp" \
    "$root"/src/model/gltf/{glb,glb_container,glb_report,gltf_model,gltf_uris,gltf_writer,mesh_geometry,draco_decode,big_blocks,work_budget}.cpp \
    "$root"/src/model/optimize/{mesh_simplify,mesh_parts,draco_compress,texture_resize}.cpp \
    "$root"/src/engine/{json_text,fsutil,fsutil_paths,interrupt,mapped_file}.cpp "$root"/src/base/{text,number_text}.cpp \
    -l:libdraco.a -lz -ldl \
    -o "$out/$fuzzer"
  echo "$out/$fuzzer"
done
