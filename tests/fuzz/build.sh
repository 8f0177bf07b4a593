#!/usr/bin/env bash
# Builds the glTF fuzzers with clang and libFuzzer (not part of the CMake
# build, which uses GCC): the document reader and the native optimisation
# engine.
#   tests/fuzz/build.sh [out-dir]   -> out-dir/fuzz_gltf_document, out-dir/fuzz_native_optimize
#   out-dir/fuzz_gltf_document -max_total_time=600 corpus/ tests/fixtures/gltf
#   out-dir/fuzz_native_optimize -max_total_time=1800 -max_len=4096 corpus/ tests/fixtures/gltf
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/tests/fuzz/fuzz_gltf_document.cpp" \
  "$root/src/model/glb.cpp" "$root/src/model/glb_report.cpp" "$root/src/engine/json_text.cpp" \
  "$root/src/engine/fsutil.cpp" \
  -o "$out/fuzz_gltf_document"
echo "$out/fuzz_gltf_document"

# The mesh simplifier is loaded at run time under its loader name; Draco is
# the static library, as in the program.
soname=$(objdump -p "$(ls /usr/lib/*/libmeshoptimizer.so | head -1)" | awk '/SONAME/ {print $2}')
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -DMESHOPTIMIZER_SONAME="\"$soname\"" \
  "$root/tests/fuzz/fuzz_native_optimize.cpp" \
  "$root"/src/model/{glb,gltf_model,gltf_writer,mesh_geometry,mesh_simplify,draco_compress,texture_resize}.cpp \
  "$root/src/engine/json_text.cpp" "$root/src/engine/fsutil.cpp" \
  -l:libdraco.a -ldl \
  -o "$out/fuzz_native_optimize"
echo "$out/fuzz_native_optimize"
